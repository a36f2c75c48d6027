#!/usr/bin/env python3
"""Start-up of the updater against a bare wx wizard, side by side, under a private Xvfb.

Serves a catalogue of about 2 MB on loopback (the port the loopback program includes), starts
build/bench/bench_bare_wizard, build/bench/bench_bare_wizard_linked (the same program loading every
library the updater loads) and build/tests/app/loopback_program/korvex-updater-loopback in turn,
and measures the time from the start of the process until a window titled "Korvex Updater" exists
(xdotool). Prints the medians and the updater's ratio to each; asserts nothing. Run from the build
tree's parent:
    python3 bench/bench_startup.py [build] [runs]
Needs Xvfb and xdotool (the GUI tests' tools). Port 28613 must be free.
"""
import functools
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORT = 28613
TITLE = "^Korvex Updater$"


def catalogue(target_bytes):
    devices = {}
    i = 0
    while True:
        files = [{"file": f"http://127.0.0.1:{PORT}/fw/m{i}-{k}.bin", "md5": "0" * 32, "version": f"1.{k}.0",
                  "description": f"Component {k} of model {i}", "method": "simulated",
                  "connection": "uart-cli"} for k in range(8)]
        devices[f"KX-{i:05d}"] = {"connections": [{"id": "uart-cli", "type": "ftdi", "params": {}}],
                                  "firmware": {f"1.{v}.0": {"components": {"main": files}} for v in range(3)}}
        i += 1
        if i % 50 == 0 and len(json.dumps({"devices": devices})) >= target_bytes:
            return json.dumps({"devices": devices})


def time_to_window(command, env):
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Polled every 10 ms (xdotool's own --sync waits half a second between looks).
        while time.monotonic() - start < 60:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid), "--name", TITLE],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            if found.stdout.strip():
                return time.monotonic() - start
            time.sleep(0.01)
        raise RuntimeError("no window within 60 s: " + " ".join(command))
    finally:
        process.kill()
        process.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as root:
        text = catalogue(2 * 1024 * 1024)
        with open(os.path.join(root, "updater.json"), "w") as out:
            out.write(text)
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass
        handler = functools.partial(Quiet, directory=root)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        display = ":%d" % (90 + os.getpid() % 100)
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        # The updater's cache, run logs and history stay in the temporary folder.
        env = dict(os.environ, DISPLAY=display, XDG_CACHE_HOME=os.path.join(root, "cache"),
                   XDG_STATE_HOME=os.path.join(root, "state"), XDG_DATA_HOME=os.path.join(root, "share"))
        programs = {"bare wizard": [os.path.join(build, "bench", "bench_bare_wizard")],
                    "bare, linked": [os.path.join(build, "bench", "bench_bare_wizard_linked")],
                    "korvex-updater": [os.path.join(build, "tests", "app", "loopback_program",
                                                    "korvex-updater-loopback")]}
        times = {name: [] for name in programs}
        try:
            # Taken in turns, so that a change of the machine's load weighs on all alike.
            for _ in range(runs):
                for name, command in programs.items():
                    times[name].append(time_to_window(command, env))
        finally:
            xvfb.kill()
            server.shutdown()
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"catalogue {len(text) / 1e6:.2f} MB, {runs} runs each")
    for name, median in medians.items():
        print(f"{name:<16}{median:.3f} s (median)")
    updater = medians["korvex-updater"]
    print(f"ratio           {updater / medians['bare wizard']:.2f}")
    print(f"ratio (linked)  {updater / medians['bare, linked']:.2f}")


if __name__ == "__main__":
    main()
