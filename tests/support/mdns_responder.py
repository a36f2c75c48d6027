"""An mDNS responder peer for the tests: announces services with python3-zeroconf, prints READY once
they are registered and then answers until it is terminated.

Usage: /usr/bin/python3 mdns_responder.py ADDRESSES SERVICES_JSON
ADDRESSES is a comma-separated list of the host's addresses. With IPv4 addresses only, the
responder works on the first of them alone; with IPv6 addresses it works on every interface of its
namespace, over IPv6 only or (IPv4 and IPv6 given) over both.
SERVICES_JSON is a list of {"instance", "type", "host", "port", "txt"}; a TXT value of null
announces the key without "=".
"""
import json
import socket
import sys
import threading

from zeroconf import InterfaceChoice, IPVersion, ServiceInfo, Zeroconf


def main() -> int:
    addresses = sys.argv[1].split(",")
    services = json.loads(sys.argv[2])
    ipv4 = [a for a in addresses if ":" not in a]
    ipv6 = [a for a in addresses if ":" in a]
    if not ipv6:
        zc = Zeroconf(interfaces=[ipv4[0]], ip_version=IPVersion.V4Only)
    else:
        zc = Zeroconf(interfaces=InterfaceChoice.All, ip_version=IPVersion.All if ipv4 else IPVersion.V6Only)
    packed = [socket.inet_pton(socket.AF_INET, a) for a in ipv4] + [socket.inet_pton(socket.AF_INET6, a) for a in ipv6]
    for service in services:
        properties = {key: (None if value is None else value.encode()) for key, value in service["txt"].items()}
        info = ServiceInfo(
            service["type"],
            f'{service["instance"]}.{service["type"]}',
            port=service.get("port", 4440),
            properties=properties,
            server=service["host"],
            addresses=packed,
        )
        zc.register_service(info, cooperating_responders=True)
    print("READY", flush=True)
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
