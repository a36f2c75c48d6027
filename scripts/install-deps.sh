#!/usr/bin/env bash
# Installs, by Debian package name, everything the updater needs to build, run and test.
# Idempotent: packages already present are left alone, and apt is not touched when nothing is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries the program links
  libwxgtk3.2-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libftdi1-dev libusb-1.0-0-dev libtelnet-dev libboost-dev libfmt-dev libsqlite3-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 xvfb xauth x11-apps imagemagick
  iproute2 python3-zeroconf nftables
  # peers of the Dante update: TFTP clients and server, telnet server
  atftp tftp-hpa tftpd-hpa busybox-static curl
  openssl
  x11-utils xdotool
  # the Debian package and its checks
  dpkg-dev file desktop-file-utils appstream man-db
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
