#!/usr/bin/env python3
"""Starts an installed updater on the X display of the environment (run it under xvfb-run), waits
for its wizard window, closes it with Escape and checks that the program ends with status 255.

Usage: xvfb-run -a start-installed-updater.py PROGRAM   (exit 0: as expected, 1: not, 2: bad usage)"""
import os
import subprocess
import sys
import tempfile
import time


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True)


def main():
    if len(sys.argv) != 2 or "DISPLAY" not in os.environ:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, NO_AT_BRIDGE="1")
        updater = subprocess.Popen([sys.argv[1]], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            window = ""
            deadline = time.monotonic() + 60
            while not window and time.monotonic() < deadline and updater.poll() is None:
                found = xdotool("search", "--onlyvisible", "--pid", str(updater.pid), "--all", "--name", "Korvex Updater")
                window = found.stdout.split()[0] if found.stdout.split() else ""
                if not window:
                    time.sleep(0.2)
            if not window:
                status = updater.poll()
                reason = f"the program ended with status {status}" if status is not None else "waited 60 s"
                errors = updater.stderr.read().decode() if status is not None else ""
                print(f"the wizard window did not appear ({reason}) {errors}", file=sys.stderr)
                return 1
            print(f"wizard window {window} on {os.environ['DISPLAY']}", file=sys.stderr)
            status = None
            for _ in range(10):
                xdotool("windowfocus", "--sync", window)
                xdotool("key", "--clearmodifiers", "Escape")
                try:
                    status = updater.wait(timeout=3)
                    break
                except subprocess.TimeoutExpired:
                    continue
            if status != 255:
                print(f"exit status {status}, expected 255", file=sys.stderr)
                return 1
            return 0
        finally:
            if updater.poll() is None:
                updater.kill()
                updater.wait()


if __name__ == "__main__":
    sys.exit(main())
