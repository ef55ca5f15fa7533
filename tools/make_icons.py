#!/usr/bin/env python3
"""Draws the program's icons (a green disc with a note on the dark brand
background) and writes them as Windows icon files with 32-bit images.

Run once when the artwork changes; the .ico files are committed.
"""
import math
import struct
import sys

GREEN = (0x1E, 0xD7, 0x60)
DARK = (0x23, 0x23, 0x23)


def pixel(size, x, y):
    # Coordinates in the unit square, y growing downwards.
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    r = math.hypot(u - 0.5, v - 0.5)
    if r > 0.48:
        return (0, 0, 0, 0)
    # A note: stem and head, drawn dark on the green disc.
    head = math.hypot((u - 0.42) / 1.25, v - 0.66) < 0.11
    stem = 0.50 <= u <= 0.56 and 0.25 <= v <= 0.66
    flag = 0.56 <= u <= 0.70 and 0.25 <= v <= 0.33
    if head or stem or flag:
        return DARK + (255,)
    return GREEN + (255,)


def bmp_image(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):  # bottom-up rows
        row = b''
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            row += bytes((b, g, r, a))
        rows.append(row)
    mask_row = b'\0' * (((size + 31) // 32) * 4)
    return header + b''.join(rows) + mask_row * size


def write_ico(path, sizes):
    images = [bmp_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(images)
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    folder = sys.argv[1] if len(sys.argv) > 1 else 'icons'
    write_ico(f'{folder}/win_icon.ico', [16, 24, 32, 48, 64, 128, 256])
    write_ico(f'{folder}/tray_icon.ico', [16, 32])
