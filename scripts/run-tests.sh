#!/usr/bin/env bash
# Runs the whole suite from two build trees side by side:
#   the sanitizer tree: every test that needs no window (labels other than gui and plain);
#   the plain tree:     the window tests (label gui, one display at a time) and the memory
#                       figures (label plain).
# Usage: run-tests.sh SANITIZER_TREE PLAIN_TREE JOBS
# The headless results stream to the terminal; the window tests' log follows when both are done.
# Exit status: 0 when both runs passed, 1 otherwise, 2 on a usage error.
set -uo pipefail

if [[ $# -ne 3 || ! -d $1 || ! -d $2 || ! $3 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SANITIZER_TREE PLAIN_TREE JOBS" >&2
  exit 2
fi
sanitized=$(cd "$1" && pwd)
plain=$(cd "$2" && pwd)
jobs=$3
# The window tests run one at a time on their display; one more slot lets a memory figure beside.
window_jobs=2
headless_jobs=$(( jobs > window_jobs ? jobs - 1 : 1 ))

window_log="$plain/window-tests.log"
echo "Window tests and memory figures run beside the others in $plain; their log: $window_log" >&2
(cd "$plain" && exec ctest --output-on-failure -j "$window_jobs" --timeout 600 -L 'gui|plain') \
  > "$window_log" 2>&1 &
window_pid=$!
# Ending this script ends the window run too.
trap 'kill "$window_pid" 2>/dev/null' EXIT

(cd "$sanitized" && ctest --output-on-failure -j "$headless_jobs" --timeout 900 -LE 'gui|plain')
headless_status=$?

wait "$window_pid"
window_status=$?
trap - EXIT
echo
echo "=== Window tests and memory figures (plain build) ==="
cat "$window_log"

echo >&2
echo "Headless tests (sanitizer build): $([[ $headless_status -eq 0 ]] && echo passed || echo FAILED)" >&2
echo "Window tests and memory figures (plain build): $([[ $window_status -eq 0 ]] && echo passed || echo FAILED)" >&2
[[ $headless_status -eq 0 && $window_status -eq 0 ]]
