"""An mDNS responder peer for the tests: announces services with python3-zeroconf on one IPv4
address only, prints READY once they are registered and then answers until it is terminated.

Usage: /usr/bin/python3 mdns_responder.py ADDRESS SERVICES_JSON
SERVICES_JSON is a list of {"instance", "type", "host", "port", "txt"}; a TXT value of null
announces the key without "=".
"""
import json
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main() -> int:
    address = sys.argv[1]
    services = json.loads(sys.argv[2])
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    for service in services:
        properties = {key: (None if value is None else value.encode()) for key, value in service["txt"].items()}
        info = ServiceInfo(
            service["type"],
            f'{service["instance"]}.{service["type"]}',
            port=service.get("port", 4440),
            properties=properties,
            server=service["host"],
            addresses=[socket.inet_aton(address)],
        )
        zc.register_service(info, cooperating_responders=True)
    print("READY", flush=True)
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
