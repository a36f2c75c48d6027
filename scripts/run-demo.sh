#!/usr/bin/env bash
# make demo: the updater on simulated hardware (build/korvex-updater-sim) with a demo catalogue
# served on loopback, in a network namespace of its own, so that the wizard's network search sends
# its multicast only there. Needs a display (DISPLAY, or run it under xvfb-run).
#   run-demo.sh [BUILD_DIR]      exit status 0 when the wizard ended normally
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
if [ "${KORVEX_DEMO_IN_NETNS:-}" != 1 ]; then
  exec env KORVEX_DEMO_IN_NETNS=1 unshare --net --map-root-user "$0" "$build"
fi
# Loopback for the catalogue server, and one private link for the network search to ask on.
ip link set lo up
ip link add demo0 type veth peer name demo1
ip addr add 10.213.99.1/24 dev demo0
ip link set demo0 up
ip link set demo1 up
ip route add 224.0.0.0/4 dev demo0
# The simulated Dante module answers from demo1's address in this same namespace.
ip addr add 10.213.99.2/24 dev demo1
for conf in all demo0 demo1; do
  echo 1 > /proc/sys/net/ipv4/conf/$conf/accept_local
  echo 0 > /proc/sys/net/ipv4/conf/$conf/rp_filter
done
exec python3 "$here/demo.py" --build "$build" --scenario "$here/../sim/scenarios/demo.json"
