#!/usr/bin/env python3
"""Runs the updater on simulated hardware against a demo catalogue served on loopback.

The simulated board (sim/scenarios/demo.json) is a DX-200 with its command line and the FPGA's
configuration flash on one FTDI chip, and an STM32 in its ROM bootloader on a second chip. The
catalogue offers packages 3.1 and 3.2 whose files are made here: an FPGA image for the FPGA flash,
an STM32 image for the bootloader and a web-interface file written by the simulating flasher.
Usually started by scripts/run-demo.sh (make demo), which gives it a network of its own.

Usage: demo.py --build BUILD_DIR --scenario SCENARIO [--port PORT]
Exit status: 0 when the wizard ended normally, 1 otherwise."""
import argparse
import functools
import hashlib
import http.server
import json
import os
import random
import subprocess
import sys
import tempfile
import threading


def write_image(folder, name, size, seed):
    data = random.Random(seed).randbytes(size)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
    return hashlib.md5(data).hexdigest()


def catalogue(folder, base_url):
    images = os.path.join(folder, "downloads")
    os.makedirs(images)
    entry = lambda name, md5, version, description, method, connection: {
        "file": f"{base_url}/downloads/{name}", "md5": md5, "version": version,
        "description": description, "method": method, "connection": connection}
    fpga_31 = write_image(images, "dx200-fpga-3.1.bin", 96 * 1024, 31)
    fpga_32 = write_image(images, "dx200-fpga-3.2.bin", 160 * 1024, 32)
    main_32 = write_image(images, "dx200-main-1.1.0.bin", 24 * 1024, 110)
    web_32 = write_image(images, "dx200-web-1.3.0.bin", 4 * 1024, 130)
    return {
        "devices": {
            "DX-200": {
                "connections": [
                    {"id": "uart-cli", "type": "ftdi", "params": {}},
                    {"id": "uart-fpgaflash", "type": "ftdi", "params": {}},
                    {"id": "stm32-boot", "type": "ftdi", "hint": "STM32 bootloader",
                     "params": {"vid": "0x0403", "pid": "0x6001", "interface": "1", "location": "1-5"}}
                ],
                "firmware": {
                    "3.1": {"components": {
                        "fpga": [entry("dx200-fpga-3.1.bin", fpga_31, "3.1", "FPGA configuration", "fpgaflasher",
                                       "uart-fpgaflash")]}},
                    "3.2": {"components": {
                        "fpga": [entry("dx200-fpga-3.2.bin", fpga_32, "3.2", "FPGA configuration", "fpgaflasher",
                                       "uart-fpgaflash")],
                        "main": [entry("dx200-main-1.1.0.bin", main_32, "1.1.0", "Main controller (STM32)",
                                       "stm32flasher", "stm32-boot")],
                        "web": [entry("dx200-web-1.3.0.bin", web_32, "1.3.0", "Web interface (simulated)",
                                      "simulated", "uart-cli")]}},
                },
            }
        }
    }


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--port", type=int, default=28614)
    args = parser.parse_args()
    program = os.path.join(args.build, "korvex-updater-sim")
    if not os.access(program, os.X_OK):
        print(f"{program} is missing: build it first (make build)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="korvex-demo-") as folder:
        www = os.path.join(folder, "www")
        os.makedirs(www)
        base_url = f"http://127.0.0.1:{args.port}"
        with open(os.path.join(www, "updater.json"), "w") as out:
            json.dump(catalogue(www, base_url), out, indent=2)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port),
                                                 functools.partial(QuietHandler, directory=www))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cache = os.path.join(folder, "cache")
        os.makedirs(cache)
        env = dict(os.environ, KORVEX_SIM_SCENARIO=os.path.abspath(args.scenario), TMPDIR=cache)
        print(f"demo catalogue on {base_url}/updater.json; starting {program}", file=sys.stderr)
        status = subprocess.call([program], env=env)
        server.shutdown()
        return 0 if status == 255 else 1


if __name__ == "__main__":
    sys.exit(main())
