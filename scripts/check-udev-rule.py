#!/usr/bin/env python3
"""Parses a udev rules file as udev does (comma-separated KEY<op>"value" pairs, one rule per line,
backslash continuations, glob patterns with '|' alternatives in match values) and checks that it
tags for uaccess every FTDI part of the parts list and every part that the "ftdi" connections of
the given catalogues name ("-" reads a catalogue from standard input).

Usage: check-udev-rule.py RULES_FILE PARTS_FILE [CATALOGUE ...]
Exit status: 0 every part granted, 1 not (each missing part named on standard error), 2 bad usage."""
import fnmatch
import json
import re
import sys

PAIR = re.compile(r'\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')
MATCH_KEYS = {"SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "ACTION", "DRIVER", "DRIVERS"}
ASSIGN_ONLY = {"TAG", "MODE", "GROUP", "OWNER", "RUN", "SYMLINK", "NAME", "GOTO", "LABEL", "OPTIONS"}
MAX_USB_ID = 0xFFFF


def parse(text):
    rules, pending = [], ""
    for number, line in enumerate(text.splitlines(), 1):
        line = pending + line
        if line.endswith("\\"):
            pending = line[:-1]
            continue
        pending = ""
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        pairs, at = [], 0
        while at < len(stripped):
            m = PAIR.match(stripped, at)
            if not m:
                raise ValueError(f"line {number}: cannot parse at column {at + 1}: {stripped[at:]!r}")
            key, op, value = m.group(1), m.group(2), m.group(3)
            base = key.split("{")[0]
            if base in ASSIGN_ONLY and op in ("==", "!="):
                raise ValueError(f"line {number}: {key} cannot be matched")
            if base in MATCH_KEYS and op not in ("==", "!="):
                raise ValueError(f"line {number}: {key} can only be matched")
            pairs.append((key, op, value))
            at = m.end()
        rules.append(pairs)
    if pending:
        raise ValueError("file ends in a continuation")
    return rules


def usb_id_text(number):
    """How the kernel shows an id in idVendor and idProduct: four lower-case hex digits."""
    return f"{number:04x}"


def matches(pattern, text):
    return any(fnmatch.fnmatchcase(text, alternative) for alternative in pattern.split("|"))


def grants(rule, vid, pid):
    """True when the rule tags the USB device vid:pid for uaccess."""
    if ("TAG", "+=", "uaccess") not in rule or ("SUBSYSTEM", "==", "usb") not in rule:
        return False
    wanted = {"ATTR{idVendor}": usb_id_text(vid), "ATTR{idProduct}": usb_id_text(pid)}
    for key, text in wanted.items():
        patterns = [value for k, op, value in rule if k == key and op == "=="]
        if not patterns or not all(matches(pattern, text) for pattern in patterns):
            return False
    return not any(k in wanted and op == "!=" and matches(value, wanted[k]) for k, op, value in rule)


def read_parts(text):
    """[(vid, pid, chips)] of a parts list: "vvvv:pppp  chips" lines, '#' comments."""
    parts = []
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        m = re.fullmatch(r"([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\s*(.*)", stripped)
        if not m:
            raise ValueError(f"line {number}: not \"vendor:product chips\": {stripped!r}")
        parts.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    if not parts:
        raise ValueError("no parts listed")
    return parts


def usb_id(value):
    """A catalogue's "vid" or "pid" as the program reads it: a number, or a text with 0x for
    hexadecimal and a leading 0 for octal. None for anything else."""
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str) and re.fullmatch(r"\s*(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)\s*", value):
        text = value.strip().lower()
        number = int(text, 16) if text.startswith("0x") else int(text, 8) if text.startswith("0") else int(text)
    else:
        return None
    return number if 0 <= number <= MAX_USB_ID else None


def named_parts(document):
    """[(where, vid, pid)] of the "ftdi" connections of a catalogue (and of a configuration's
    "autoconnect" list) that name their chip. Vendor and product 0 stand for the parts list, which
    is checked whole; a connection without ids takes the chip the search found."""
    connections = []
    for model, device in (document.get("devices") or {}).items():
        for connection in (device or {}).get("connections") or []:
            connections.append((f"connection \"{connection.get('id')}\" of {model}", connection))
    for entry in document.get("autoconnect") or []:
        connections.append((f"search \"{entry.get('id')}\"", entry))
    named = []
    for where, connection in connections:
        if not isinstance(connection, dict) or connection.get("type") != "ftdi":
            continue
        params = connection.get("params") or {}
        if "vid" not in params or "pid" not in params:
            continue
        vid, pid = usb_id(params["vid"]), usb_id(params["pid"])
        if vid is None or pid is None:
            raise ValueError(f"{where}: vid {params['vid']!r} and pid {params['pid']!r} are not USB ids")
        if vid or pid:
            named.append((where, vid, pid))
    return named


def read_text(path):
    if path == "-":
        return sys.stdin.read()
    with open(path, encoding="utf-8") as source:
        return source.read()


def main(args):
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    rules_file, parts_file, catalogues = args[0], args[1], args[2:]
    try:
        rules = parse(read_text(rules_file))
    except (OSError, ValueError) as error:
        print(f"{rules_file}: {error}", file=sys.stderr)
        return 1
    try:
        parts = read_parts(read_text(parts_file))
    except (OSError, ValueError) as error:
        print(f"{parts_file}: {error}", file=sys.stderr)
        return 2
    missing = []
    for vid, pid, chips in parts:
        if not any(grants(rule, vid, pid) for rule in rules):
            missing.append(f"{usb_id_text(vid)}:{usb_id_text(pid)} ({chips}, listed in {parts_file})")
    for catalogue in catalogues:
        try:
            named = named_parts(json.loads(read_text(catalogue)))
        except (OSError, ValueError, AttributeError) as error:
            print(f"{catalogue}: {error}", file=sys.stderr)
            return 2
        shown = "standard input" if catalogue == "-" else catalogue
        for where, vid, pid in named:
            if not any(grants(rule, vid, pid) for rule in rules):
                missing.append(f"{usb_id_text(vid)}:{usb_id_text(pid)} ({where} in {shown})")
    for part in missing:
        print(f"{rules_file}: no rule tags usb {part} with uaccess", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
