#!/usr/bin/env python3
"""Runs the updater on simulated hardware against a demo catalogue served on loopback.

The simulated board (sim/scenarios/demo.json) is a DX-200 with its command line and the FPGA's
configuration flash on one FTDI chip, and an STM32 in its ROM bootloader on a second chip. Its
Dante module is the tests' module-shell simulator behind busybox telnetd on 10.213.99.2, announced
by mDNS (python3-zeroconf) there. The catalogue offers packages 3.1 and 3.2 whose files are made
here: an FPGA image, an STM32 image, a Dante module image and a web-interface file written by the
simulating flasher. The program is a signed build: the catalogue and the device's firmware
document it includes are signed with the build tree's throw-away demo key (build/demo-key, made by
korvex-sign), and every file entry gives its SHA-256.
Started by scripts/run-demo.sh (make demo), which gives it a network of its own; it refuses to run
anywhere else.

Usage: demo.py --build BUILD_DIR --scenario SCENARIO [--port PORT]
       demo.py --print-catalogue   (the catalogue as served, Dante module included, on standard
                                    output: the package check reads its connections)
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
    return {"md5": hashlib.md5(data).hexdigest(), "sha256": hashlib.sha256(data).hexdigest()}


MODULE_ADDRESS = "10.213.99.2"
MODULE_TELNET_PORT = 2323
MODULE_PASSWORD = "demo"
OWN_NETWORK_NEEDED = ("demo.py runs only in the network of its own that scripts/run-demo.sh (make demo) gives it: "
                      "the wizard's search asks by multicast on every interface it sees")
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")


def start_dante_module(folder):
    """The module's shell behind telnetd and its mDNS announcement; [] when a part is missing."""
    if not os.path.exists("/bin/busybox"):
        print("no busybox (busybox-static): the demo runs without its Dante module", file=sys.stderr)
        return []
    login = os.path.join(folder, "module-login")
    with open(login, "w") as out:
        out.write(f"#!/bin/sh\nexec /usr/bin/python3 {os.path.join(SUPPORT, 'module_shell.py')} "
                  f"--password {MODULE_PASSWORD} --platform armv7 --web-page 4.1 "
                  f"--received {os.path.join(folder, 'module-received.dnt')}\n")
    os.chmod(login, 0o755)
    telnetd = subprocess.Popen(["/bin/busybox", "telnetd", "-F", "-b", f"{MODULE_ADDRESS}:{MODULE_TELNET_PORT}",
                                "-l", login])
    services = [{"instance": "DX-200 Dante", "type": "_netaudio-cmc._udp.local.", "host": "dx200-dante.local.",
                 "port": 4440, "txt": {"mf": "Korvex", "model": "DX-200"}}]
    responder = subprocess.Popen(["/usr/bin/python3", os.path.join(SUPPORT, "mdns_responder.py"), MODULE_ADDRESS,
                                  json.dumps(services)], stdout=subprocess.PIPE, text=True)
    if responder.stdout.readline().strip() != "READY":
        print("the mDNS responder did not start: the demo runs without its Dante module", file=sys.stderr)
        responder.kill()
        telnetd.kill()
        return []
    return [telnetd, responder]


def catalogue(folder, base_url, with_module):
    images = os.path.join(folder, "downloads")
    os.makedirs(images)
    entry = lambda name, digests, version, description, method, connection: {
        "file": f"{base_url}/downloads/{name}", **digests, "version": version,
        "description": description, "method": method, "connection": connection}
    fpga_31 = write_image(images, "dx200-fpga-3.1.bin", 96 * 1024, 31)
    fpga_32 = write_image(images, "dx200-fpga-3.2.bin", 160 * 1024, 32)
    main_32 = write_image(images, "dx200-main-1.1.0.bin", 24 * 1024, 110)
    web_32 = write_image(images, "dx200-web-1.3.0.bin", 4 * 1024, 130)
    dante_32 = write_image(images, "dx200-dante-4.2.dnt", 256 * 1024, 42)
    result = {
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
    if with_module:
        device = result["devices"]["DX-200"]
        device["connections"] += [
            {"id": "net-discovery", "type": "mdns",
             "params": {"SRV": "_netaudio-cmc._udp.local", "TXT": {"model": "DX-200"}, "timeout": "3000"}},
            # The demo's network has no name service, so the module is reached by its address.
            {"id": "dante-telnet-flash", "type": "telnet",
             "params": {"hostname": "$IP", "port": MODULE_TELNET_PORT, "username": "root",
                        "password": MODULE_PASSWORD, "tftp_port": 6969, "timeout": "20000"}},
        ]
        device["firmware"]["3.2"]["components"]["dante"] = [
            entry("dx200-dante-4.2.dnt", dante_32, "4.2", "Dante module", "danteflasher", "dante-telnet-flash")]
    return result


def publish(folder, name, document, sign):
    """Writes the document and its signature beside it."""
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        json.dump(document, out, indent=2)
    subprocess.run(sign + [path], check=True, stdout=subprocess.DEVNULL)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build")
    parser.add_argument("--scenario")
    parser.add_argument("--port", type=int, default=28614)
    parser.add_argument("--print-catalogue", action="store_true")
    args = parser.parse_args()
    if args.print_catalogue:
        with tempfile.TemporaryDirectory(prefix="korvex-demo-") as folder:
            json.dump(catalogue(folder, f"http://127.0.0.1:{args.port}", True), sys.stdout, indent=2)
        print()
        return 0
    if not args.build or not args.scenario:
        parser.error("--build and --scenario are needed to run the demo")
    if os.environ.get("KORVEX_DEMO_IN_NETNS") != "1":
        print(OWN_NETWORK_NEEDED, file=sys.stderr)
        return 1
    program = os.path.join(args.build, "korvex-updater-sim")
    signer = os.path.join(args.build, "korvex-sign")
    demo_key = os.path.join(args.build, "demo-key", "private.pem")
    for needed in (program, signer, demo_key):
        if not os.path.exists(needed):
            print(f"{needed} is missing: build it first (make demo)", file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory(prefix="korvex-demo-") as folder:
        www = os.path.join(folder, "www")
        os.makedirs(www)
        base_url = f"http://127.0.0.1:{args.port}"
        module = start_dante_module(folder)
        # The device's firmware lies in a document of its own, fetched when the device is met (its
        # connections stay in the catalogue, where the network search matches them); both
        # documents are signed.
        document = catalogue(www, base_url, bool(module))
        sign = [signer, "sign", demo_key]
        device = document["devices"]["DX-200"]
        publish(www, "dx200-firmware.json", {"firmware": device.pop("firmware")}, sign)
        device["#include"] = ["$BASEURL/dx200-firmware.json"]
        publish(www, "updater.json", document, sign)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port),
                                                 functools.partial(QuietHandler, directory=www))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        cache = os.path.join(folder, "cache")
        os.makedirs(cache)
        env = dict(os.environ, KORVEX_SIM_SCENARIO=os.path.abspath(args.scenario), XDG_CACHE_HOME=cache)
        print(f"demo catalogue on {base_url}/updater.json; starting {program}", file=sys.stderr)
        status = subprocess.call([program], env=env)
        server.shutdown()
        for process in module:
            process.terminate()
            process.wait()
        return 0 if status == 255 else 1


if __name__ == "__main__":
    sys.exit(main())
