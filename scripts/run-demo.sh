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
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
exec python3 "$here/demo.py" --build "$build" --scenario "$here/../sim/scenarios/demo.json"
