#!/usr/bin/env python3
# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
"""Writes tavo.ico: the library's icon, drawn here so that it can be rebuilt.

    make_icon.py [output]     (default: tavo.ico beside this script)

Three images, in the order the resource file's icon group lists them:
32x32 at 4 bits per pixel, 16x16 at 4 bits per pixel, 32x32 at 1 bit per
pixel. The mark is a white T over a bar, on a navy tile with rounded
corners; the corners are transparent. The output is the same, byte for byte,
on every run.
"""

import os
import struct
import sys

# The Windows 16-colour palette, as (red, green, blue).
PALETTE_16 = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
PALETTE_2 = [(0x00, 0x00, 0x00), (0xFF, 0xFF, 0xFF)]

NAVY, AQUA, WHITE = 4, 14, 15


def in_tile(x, y, lo, hi, radius):
    """True inside the square lo..hi (inclusive) with rounded corners."""
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    # Pixel centres, so that the corners come out symmetric.
    dx, dy = x + 0.5 - (cx + 0.5), y + 0.5 - (cy + 0.5)
    return dx * dx + dy * dy <= (radius + 0.5) ** 2


def draw(size, tile, radius, bar, stem, base, fg, bg, accent):
    """Returns rows (top first) of palette indices, None where transparent.

    bar, stem and base are (x0, x1, y0, y1), inclusive.
    """
    def inside(box, x, y):
        return box[0] <= x <= box[1] and box[2] <= y <= box[3]

    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            if not in_tile(x, y, tile[0], tile[1], radius):
                row.append(None)
            elif inside(bar, x, y) or inside(stem, x, y):
                row.append(fg)
            elif inside(base, x, y):
                row.append(accent)
            else:
                row.append(bg)
        rows.append(row)
    return rows


def pack_row(values, bits):
    """Packs one row of small integers, most significant bits first, padded
    to a multiple of four bytes as device-independent bitmaps require."""
    per_byte = 8 // bits
    out = bytearray()
    for i in range(0, len(values), per_byte):
        byte = 0
        for j, v in enumerate(values[i:i + per_byte]):
            byte |= v << (8 - bits * (j + 1))
        out.append(byte)
    while len(out) % 4:
        out.append(0)
    return bytes(out)


def icon_image(rows, bits, palette):
    """One icon image: header, palette, colour bitmap, transparency mask."""
    size = len(rows)
    colour = b"".join(pack_row([v or 0 for v in row], bits) for row in reversed(rows))
    mask = b"".join(pack_row([1 if v is None else 0 for v in row], 1)
                    for row in reversed(rows))
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    quads = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    return header + quads + colour + mask


def build():
    large = dict(size=32, tile=(1, 30), radius=5, bar=(7, 24, 6, 10),
                 stem=(13, 18, 6, 21), base=(7, 24, 24, 26))
    small = dict(size=16, tile=(0, 15), radius=3, bar=(3, 12, 3, 4),
                 stem=(6, 9, 3, 10), base=(3, 12, 12, 13))
    images = [
        (32, 4, PALETTE_16, draw(fg=WHITE, bg=NAVY, accent=AQUA, **large)),
        (16, 4, PALETTE_16, draw(fg=WHITE, bg=NAVY, accent=AQUA, **small)),
        (32, 1, PALETTE_2, draw(fg=1, bg=0, accent=1, **large)),
    ]
    blobs = [icon_image(rows, bits, palette) for _, bits, palette, rows in images]

    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for (size, bits, palette, _), blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", size, size, len(palette), 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    return bytes(out)


def main(argv):
    if len(argv) > 2:
        sys.stderr.write("usage: make_icon.py ?output?\n")
        return 2
    path = argv[1] if len(argv) == 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "tavo.ico")
    with open(path, "wb") as f:
        f.write(build())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
