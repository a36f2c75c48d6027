#!/usr/bin/env python3
"""Draws the updater's icon: a rounded tile with a blue diagonal gradient, a white "K" and, from
32 pixels up, an orange arrow pointing down into the device.

Without arguments it writes the two window icons as XPM files into the current folder; with
--hicolor FOLDER it writes the desktop icons (PNG at 16, 32, 48 and 128 pixels and a scalable SVG)
into FOLDER/<size>x<size>/apps/ and FOLDER/scalable/apps/."""
import os
import struct
import sys
import zlib

CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def lerp(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def draw(size, levels, with_arrow):
    top, bottom = (0x4F, 0x9D, 0xF0), (0x0B, 0x2A, 0x6B)
    radius = size // 5
    stroke = max(2, size // 8)
    img = [[None] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            cx = min(max(x, radius), size - 1 - radius)
            cy = min(max(y, radius), size - 1 - radius)
            if (x - cx) ** 2 + (y - cy) ** 2 > radius ** 2:
                continue
            level = round((x + y) * (levels - 1) / (2 * size - 2))
            img[y][x] = ("bg", level)
    # the letter: a stem and two arms meeting at the middle of the stem
    left, right = size * 3 // 10, size * 3 // 4
    top_y, bottom_y = size // 5, size - 1 - size // 5
    mid = (top_y + bottom_y) / 2
    for y in range(top_y, bottom_y + 1):
        for x in range(left, left + stroke):
            img[y][x] = ("k",)
        reach = left + stroke - 1 + abs(y - mid) * (right - left - stroke + 1) / (bottom_y - mid)
        for x in range(size):
            if abs(x - reach) < stroke / 2 + 0.3 and x >= left + stroke:
                img[y][x] = ("k",)
    if with_arrow:
        # drawn on a 32-pixel grid and scaled, so that the 32-pixel icon has its exact pixels
        scale = size // 32
        ax, ay = 25, 23
        cells = [(ax + dx, ay + dy) for dy in range(4) for dx in (0, 1)]
        for dy, half in enumerate([3, 2, 1]):
            cells += [(ax + dx, ay + 4 + dy) for dx in range(-half, half + 2)]
        offset = size - 32 * scale
        for cx, cy in cells:
            for py in range(scale):
                for px in range(scale):
                    img[offset + cy * scale + py][offset + cx * scale + px] = ("arrow",)
    colours = {("k",): (0xFF, 0xFF, 0xFF), ("arrow",): (0xFF, 0x8C, 0x1A)}
    for level in range(levels):
        colours[("bg", level)] = lerp(top, bottom, level / (levels - 1))
    used = sorted({p for row in img for p in row if p is not None}, key=str)
    return img, used, colours


def write_xpm(path, name, size, with_arrow, expected):
    # as many gradient steps as it takes to reach the wanted number of colours
    for levels in range(2, 4 * size):
        img, used, colours = draw(size, levels, with_arrow)
        if len(used) + 1 >= expected:
            break
    keys = {None: "."}
    for i, p in enumerate(used):
        keys[p] = CHARS[i]
    count = len(used) + 1
    if count != expected:
        sys.exit(f"{name}: {count} colours, wanted {expected}")
    lines = [f"{size} {size} {count} 1", ".\tc None"]
    lines += [f"{keys[p]}\tc #{colours[p][0]:02X}{colours[p][1]:02X}{colours[p][2]:02X}" for p in used]
    lines += ["".join(keys[p] for p in row) for row in img]
    body = ",\n".join(f'"{line}"' for line in lines)
    with open(path, "w") as out:
        out.write(f"/* XPM */\nstatic const char* const {name}[] = {{\n{body}}};\n")


def write_png(path, size):
    img, _, colours = draw(size, 2 * size, size >= 32)
    raw = b""
    for row in img:
        raw += b"\0" + b"".join(bytes(colours[p]) + b"\xff" if p is not None else b"\0\0\0\0" for p in row)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
                  + chunk(b"IEND", b""))


SVG = """<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 32 32">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#4F9DF0"/>
      <stop offset="1" stop-color="#0B2A6B"/>
    </linearGradient>
  </defs>
  <rect x="0" y="0" width="32" height="32" rx="6.4" fill="url(#tile)"/>
  <path d="M9.6 6.4h4v19.2h-4z M13.6 16L22 6.4h4.4L17.6 16l8.8 9.6H22z" fill="#FFFFFF"/>
  <path d="M25 23h2v4h2l-3 3l-3-3h2z" fill="#FF8C1A"/>
</svg>
"""


def write_hicolor(root):
    for size in (16, 32, 48, 128):
        folder = os.path.join(root, f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        write_png(os.path.join(folder, "korvex-updater.png"), size)
    folder = os.path.join(root, "scalable", "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "korvex-updater.svg"), "w") as out:
        out.write(SVG)


if len(sys.argv) == 3 and sys.argv[1] == "--hicolor":
    write_hicolor(sys.argv[2])
elif len(sys.argv) == 1:
    write_xpm("korvex_16.xpm", "korvex_16_xpm", 16, False, 29)
    write_xpm("korvex_32.xpm", "korvex_32_xpm", 32, True, 41)
else:
    sys.exit("usage: draw_icons.py [--hicolor FOLDER]")
