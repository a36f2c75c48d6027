#!/usr/bin/env bash
# Checks the Debian package that `make package` built.
#   check-package.sh contents PACKAGE   unpacks it into a temporary root and checks its files, the
#                                       desktop entry, the metainfo, the udev rule and the depends
#   check-package.sh install PACKAGE    installs it with apt-get (root) and starts the installed
#                                       updater under Xvfb in a network of its own (loopback only):
#                                       it must show its wizard and end with 255
# Exit status 0 when every check passed, 1 otherwise, 2 for bad usage.
set -euo pipefail

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -eq 2 ] || usage
mode=$1
package=$(readlink -f "$2")
[ -f "$package" ] || { echo "no package at $2" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*" >&2; }

check_contents() {
  local root
  root=$(mktemp -d)
  trap 'rm -rf "$root"' RETURN
  dpkg-deb -x "$package" "$root"
  local expected=(
    usr/bin/korvex-updater usr/bin/korvex-flash usr/bin/kvxboot usr/bin/korvex-sign
    usr/share/applications/korvex-updater.desktop
    usr/share/metainfo/com.korvex.Updater.metainfo.xml
    usr/lib/udev/rules.d/70-korvex-updater.rules
    usr/share/man/man1/korvex-updater.1.gz usr/share/man/man1/korvex-flash.1.gz usr/share/man/man1/kvxboot.1.gz usr/share/man/man1/korvex-sign.1.gz
    usr/share/icons/hicolor/scalable/apps/korvex-updater.svg
  )
  for size in 16 32 48 128; do
    expected+=("usr/share/icons/hicolor/${size}x${size}/apps/korvex-updater.png")
  done
  for file in "${expected[@]}"; do
    if [ -s "$root/$file" ]; then ok "$file"; else fail "missing $file"; fi
  done
  for size in 16 32 48 128; do
    local png="$root/usr/share/icons/hicolor/${size}x${size}/apps/korvex-updater.png"
    [ -f "$png" ] || continue
    if file "$png" | grep -q "PNG image data, $size x $size"; then ok "icon $size"; else fail "icon $size is not $size x $size"; fi
  done
  for program in korvex-updater korvex-flash kvxboot korvex-sign; do
    local bin="$root/usr/bin/$program"
    [ -f "$bin" ] || continue
    if [ -x "$bin" ]; then ok "$program executable"; else fail "$program not executable"; fi
    if file "$bin" | grep -q "not stripped"; then fail "$program not stripped"; fi
    local page="$root/usr/share/man/man1/$program.1.gz"
    if [ -f "$page" ]; then
      if man --warnings -l "$page" 2>&1 >/dev/null | grep -v '^$' >&2; then fail "$program.1 has warnings"; else ok "$program.1 renders"; fi
    fi
  done
  if desktop-file-validate "$root/usr/share/applications/korvex-updater.desktop"; then ok "desktop entry"; else fail "desktop entry"; fi
  if appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.korvex.Updater.metainfo.xml"; then
    ok "metainfo"
  else
    fail "metainfo"
  fi
  local rule="$root/usr/lib/udev/rules.d/70-korvex-updater.rules"
  if udevadm verify --help >/dev/null 2>&1; then
    if udevadm verify "$rule"; then ok "udev rule (udevadm verify)"; else fail "udev rule"; fi
  fi
  # Every FTDI part the program opens, and every part the demo catalogue's connections name.
  if python3 "$here/demo.py" --print-catalogue |
       python3 "$here/check-udev-rule.py" "$rule" "$here/../packaging/ftdi-parts.txt" -; then
    ok "udev rule grants uaccess to every FTDI part of packaging/ftdi-parts.txt and of the demo catalogue"
  else
    fail "udev rule"
  fi
  local depends
  depends=$(dpkg-deb -f "$package" Depends)
  echo "Depends: $depends" >&2
  for lib in libwxgtk3.2 libftdi1 libcurl4 libssl3 libfmt; do
    if grep -q "$lib" <<<"$depends"; then ok "depends on $lib"; else fail "no dependency on $lib"; fi
  done
}

check_install() {
  [ "$(id -u)" -eq 0 ] || { echo "install needs root" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >&2
  for program in korvex-updater korvex-flash kvxboot korvex-sign; do
    if [ -x "/usr/bin/$program" ]; then ok "/usr/bin/$program"; else fail "/usr/bin/$program not installed"; fi
  done
  if /usr/bin/korvex-flash --help >/dev/null; then ok "korvex-flash --help"; else fail "korvex-flash --help"; fi
  if /usr/bin/kvxboot --help >/dev/null 2>&1; then ok "kvxboot --help"; else fail "kvxboot --help"; fi
  if /usr/bin/korvex-sign --help >/dev/null; then ok "korvex-sign --help"; else fail "korvex-sign --help"; fi
  # In a network namespace of its own with only loopback up: the built-in document's download host
  # is looked up at start-up, and the wizard's search would ask on the machine's interfaces.
  if unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
       xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" python3 "$here/start-installed-updater.py" /usr/bin/korvex-updater; then
    ok "installed updater opens its wizard and ends with 255"
  else
    fail "installed updater"
  fi
}

case $mode in
  contents) check_contents ;;
  install) check_install ;;
  *) usage ;;
esac
if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed" >&2
