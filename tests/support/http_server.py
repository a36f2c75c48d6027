#!/usr/bin/env python3
"""Loopback HTTP(S) file server for the tests.

Serves the files below --root on 127.0.0.1. Tests steer it through files in --control:
  commands   lines of JSON appended by the test, read before every request:
             {"op": "fail", "path": P, "times": N}   drop the next N requests for P unanswered
             {"op": "status", "path": P, "status": S} answer S (no body) for P from now on
             {"op": "redirect", "path": P, "location": L} answer 302 to L for P from now on
             {"op": "misbehave", "path": P, "mode": M} answer P badly from now on, M one of:
               "silent"    read the request and answer nothing (the connection stays open)
               "stall"     send the headers of a 1000-byte body and nothing more
               "drip"      send a body one byte per second
               "huge"      send a 40 MiB body without announcing its length
               "cut"       announce 1000 bytes, send 500 and close the connection
               "slow"      send the file itself in ten pieces, 100 ms apart
             Each of them gives up after at most 60 s, so no loop of the server runs unbounded.
  counts.json  requests seen per path (query and fragment cut off); written before each answer.
A request with a query is served the file named by path and query ("get?id=1") where one exists,
else the file of the path alone.
With --https a self-signed certificate is made with the openssl command in the control folder.
Prints "PORT <n>" once the socket listens.
"""
import argparse
import functools
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time


class State:
    def __init__(self, control):
        self.control = control
        self.lock = threading.Lock()
        self.applied = 0  # bytes of the commands file already applied
        self.fail = {}
        self.status = {}
        self.redirect = {}
        self.misbehave = {}
        self.counts = {}

    def _apply_commands(self):
        try:
            with open(os.path.join(self.control, "commands"), "rb") as f:
                f.seek(self.applied)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind(b"\n")
        if end < 0:
            return
        self.applied += end + 1
        for line in data[: end + 1].decode().splitlines():
            if not line.strip():
                continue
            command = json.loads(line)
            path = command["path"]
            if command["op"] == "fail":
                self.fail[path] = command["times"]
            elif command["op"] == "status":
                self.status[path] = command["status"]
            elif command["op"] == "redirect":
                self.redirect[path] = command["location"]
            elif command["op"] == "misbehave":
                self.misbehave[path] = command["mode"]

    def _write_counts(self):
        target = os.path.join(self.control, "counts.json")
        temporary = target + ".tmp"
        with open(temporary, "w") as f:
            json.dump(self.counts, f)
        os.replace(temporary, target)

    def on_request(self, path):
        """Counts the request and returns what to do: ("drop",), ("status", S), ("redirect", L) or ("serve",)."""
        with self.lock:
            self._apply_commands()
            self.counts[path] = self.counts.get(path, 0) + 1
            self._write_counts()
            if self.fail.get(path, 0) > 0:
                self.fail[path] -= 1
                return ("drop",)
            if path in self.status:
                return ("status", self.status[path])
            if path in self.redirect:
                return ("redirect", self.redirect[path])
            if path in self.misbehave:
                return ("misbehave", self.misbehave[path])
            return ("serve",)


class Handler(http.server.SimpleHTTPRequestHandler):
    state = None

    def log_message(self, format, *args):
        pass  # nobody reads the pipe while the test runs

    def translate_path(self, path):
        plain = super().translate_path(path)
        query = path.split("#", 1)[0].partition("?")[2]
        if query and os.path.isfile(plain + "?" + query):
            return plain + "?" + query
        return plain

    def _handle(self, send_body):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        action = self.state.on_request(path)
        if action[0] == "drop":
            self.close_connection = True
            return
        if action[0] == "status":
            self.send_response(action[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if action[0] == "redirect":
            self.send_response(302)
            self.send_header("Location", action[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if action[0] == "misbehave" and action[1] == "slow":
            self._send_slowly(send_body)
            return
        if action[0] == "misbehave":
            self._misbehave(action[1])
            return
        if send_body:
            super().do_GET()
        else:
            super().do_HEAD()

    def _hold(self, give_up):
        """Keeps the connection open, saying nothing, until the client leaves or the time is up."""
        self.connection.settimeout(1)
        while time.monotonic() < give_up:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                pass

    def _send_slowly(self, send_body):
        try:
            with open(self.translate_path(self.path), "rb") as served:
                body = served.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not send_body:
            return
        piece = max(1, -(-len(body) // 10))
        try:
            for start in range(0, len(body), piece):
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass  # the client gave up

    def _misbehave(self, mode):
        self.close_connection = True
        give_up = time.monotonic() + 60
        try:
            if mode == "silent":
                self._hold(give_up)
                return
            if mode == "huge":
                self.send_response(200)
                self.end_headers()
                block = b"x" * (1 << 20)
                for _ in range(40):
                    self.wfile.write(block)
                return
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            if mode == "stall":
                self._hold(give_up)
            elif mode == "drip":
                for _ in range(60):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            elif mode == "cut":
                self.wfile.write(b"x" * 500)
                self.wfile.flush()
        except OSError:
            pass  # the client gave up, as it should

    def do_GET(self):
        self._handle(True)

    def do_HEAD(self):
        self._handle(False)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (a refused certificate, a dropped reply) are expected


def make_certificate(control):
    cert = os.path.join(control, "cert.pem")
    key = os.path.join(control, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--https", action="store_true")
    args = parser.parse_args()

    Handler.state = State(args.control)
    handler = functools.partial(Handler, directory=args.root)
    server = Server(("127.0.0.1", args.port), handler)
    if args.https:
        cert, key = make_certificate(args.control)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
