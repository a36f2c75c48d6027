#!/usr/bin/env bash
# Runs every benchmark of a build; each prints its own figures.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in
    # The start-up benchmark's yardsticks: windows that wait for a user.
    bench_bare_wizard*) continue ;;
  esac
  echo "== $(basename "$b")"
  "$b"
done
# The start-up benchmark starts the wizard tests' copy of the program under a private Xvfb.
if [ -x "$build/tests/app/loopback_program/korvex-updater-loopback" ]; then
  echo "== bench_startup.py"
  python3 "$(dirname "$0")/../bench/bench_startup.py" "$build"
fi
