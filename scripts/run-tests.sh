#!/usr/bin/env bash
# Runs the whole suite from two build trees, the tests overlapping the sanitizer tree's build:
#   the plain tree (built): the window tests (label gui, one display at a time) and the memory
#     figures (label plain) start at once, in the background;
#   the sanitizer tree (configured): its test binaries are built one after another, in the order of
#     its test-binaries.txt and at a lower CPU priority, and each binary's tests start as soon as it
#     is linked (at most two binaries' tests at a time). Most tests wait on a peer, a time-out or a
#     display, and the compiler takes the time they leave.
# Usage: run-tests.sh SANITIZER_TREE PLAIN_TREE BUILD_JOBS TEST_JOBS
#   BUILD_JOBS: compiler processes; TEST_JOBS: tests at a time within one binary's run.
# Every run's log is kept in SANITIZER_TREE/test-logs/ (window-tests.log, NAME.log for each test
# binary) and printed when all are done, the failed ones last.
# Exit status: 0 when every build and run passed, 1 otherwise, 2 on a usage error.
set -uo pipefail

if [[ $# -ne 4 || ! -d $1 || ! -d $2 || ! $3 =~ ^[1-9][0-9]*$ || ! $4 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SANITIZER_TREE PLAIN_TREE BUILD_JOBS TEST_JOBS" >&2
  exit 2
fi
sanitized=$(cd "$1" && pwd)
plain=$(cd "$2" && pwd)
build_jobs=$3
test_jobs=$4
binaries_file="$sanitized/test-binaries.txt"
if [[ ! -f $binaries_file ]]; then
  echo "$binaries_file is missing: configure the sanitizer tree first" >&2
  exit 2
fi
max_runs=2
logs="$sanitized/test-logs"
rm -rf "$logs"
mkdir -p "$logs"

runs=()         # names of the runs, in the order they started
declare -A pid  # run name -> process id
declare -A log  # run name -> log file

# start_run NAME DIR CTEST_ARGS...: ctest in DIR in the background; its status lands in NAME.status.
start_run() {
  local name=$1 dir=$2
  shift 2
  log[$name]="$logs/$name.log"
  (cd "$dir" && ctest --output-on-failure "$@"; echo $? > "$logs/$name.status") < /dev/null > "${log[$name]}" 2>&1 &
  pid[$name]=$!
  runs+=("$name")
  echo "started the tests of $name" >&2
}

running_headless() {
  local count=0 name
  for name in "${runs[@]}"; do
    [[ $name == window-tests ]] && continue
    kill -0 "${pid[$name]}" 2>/dev/null && count=$((count + 1))
  done
  echo "$count"
}

# Ending this script ends every run it started.
trap 'for p in "${pid[@]}"; do kill "$p" 2>/dev/null; done' EXIT

start_run window-tests "$plain" -j 2 --timeout 600 -L 'gui|plain'

mapfile -t binaries < "$binaries_file"
build_failures=()
for line in "${binaries[@]}"; do
  read -r name label <<< "$line"
  [[ -z $name || $label == gui || $label == plain ]] && continue
  echo "=== building $name (sanitizer tree)" >&2
  if ! nice -n 10 cmake --build "$sanitized" -j "$build_jobs" --target "$name"; then
    build_failures+=("$name")
    continue
  fi
  while (( $(running_headless) >= max_runs )); do wait -n 2>/dev/null || sleep 1; done
  start_run "$name" "$sanitized" -j "$test_jobs" --timeout 900 -L "^${label}\$"
done

for name in "${runs[@]}"; do wait "${pid[$name]}" 2>/dev/null; done
trap - EXIT

passed=()
failed=()
for name in "${runs[@]}"; do
  if [[ $(cat "$logs/$name.status" 2>/dev/null) == 0 ]]; then passed+=("$name"); else failed+=("$name"); fi
done
for name in "${passed[@]}" "${failed[@]}"; do
  echo
  echo "=== $name ==="
  cat "${log[$name]}"
done

echo >&2
for name in "${build_failures[@]}"; do echo "$name: the sanitizer build FAILED" >&2; done
for name in "${runs[@]}"; do
  result=passed
  [[ " ${failed[*]} " == *" $name "* ]] && result=FAILED
  echo "$name: $result" >&2
done
[[ ${#failed[@]} -eq 0 && ${#build_failures[@]} -eq 0 ]]
