#!/usr/bin/env python3
"""Parses a udev rules file as udev does (comma-separated KEY<op>"value" pairs, one rule per line,
backslash continuations) and checks that it tags the Korvex FTDI chip (0403:6010) for uaccess.

Usage: check-udev-rule.py RULES_FILE   (exit 0: valid and granting, 1: not, 2: bad usage)"""
import re
import sys

PAIR = re.compile(r'\s*([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')
MATCH_KEYS = {"SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "ACTION", "DRIVER", "DRIVERS"}
ASSIGN_ONLY = {"TAG", "MODE", "GROUP", "OWNER", "RUN", "SYMLINK", "NAME", "GOTO", "LABEL", "OPTIONS"}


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


def grants(rule):
    has = set(rule)
    return (("ATTR{idVendor}", "==", "0403") in has and ("ATTR{idProduct}", "==", "6010") in has
            and ("TAG", "+=", "uaccess") in has and ("SUBSYSTEM", "==", "usb") in has)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        rules = parse(open(sys.argv[1], encoding="utf-8").read())
    except (OSError, ValueError) as error:
        print(f"{sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    if not any(grants(rule) for rule in rules):
        print(f"{sys.argv[1]}: no rule tags usb 0403:6010 with uaccess", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
