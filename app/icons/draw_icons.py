#!/usr/bin/env python3
"""Draws the two window icons of the updater as XPM files: a rounded tile with a blue diagonal
gradient, a white "K" and, on the large icon, an orange arrow pointing down into the device."""
import sys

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
        ax, ay = size - 7, size - 9
        for dy in range(4):
            img[ay + dy][ax] = ("arrow",)
            img[ay + dy][ax + 1] = ("arrow",)
        for dy, half in enumerate([3, 2, 1]):
            for dx in range(-half, half + 2):
                img[ay + 4 + dy][ax + dx] = ("arrow",)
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


write_xpm("korvex_16.xpm", "korvex_16_xpm", 16, False, 29)
write_xpm("korvex_32.xpm", "korvex_32_xpm", 32, True, 41)
