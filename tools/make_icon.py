#!/usr/bin/env python3
"""Draws the Corvala application icon and writes it as a Windows .ico file.

Eight images, as the bundle's icon group carries them: 48, 32 and 16 pixels in
256 colours, the same three in 24-bit colour, and 32 and 16 pixels in 32-bit
colour with alpha. The drawing is a blue disc with a white open ring (a "C").
Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys

BLUE = (0x1f, 0x5f, 0xb4)
WHITE = (0xff, 0xff, 0xff)
IMAGES = [(48, 8), (32, 8), (16, 8), (48, 24), (32, 24), (16, 24), (32, 32), (16, 32)]


def pixel(size, x, y):
    """Colour and coverage (0..1) of pixel (x, y), y counted from the top."""
    c = (size - 1) / 2
    dx, dy = x - c, y - c
    r = math.hypot(dx, dy) / (size / 2)
    if r > 1.0:
        return None
    ring = 0.42 < r < 0.72
    angle = math.degrees(math.atan2(-dy, dx))
    opening = -40 < angle < 40
    return WHITE if ring and not opening else BLUE


def palette_image(size):
    """8-bit image: palette of 256 entries, index 0 blue, 1 white, rest black."""
    palette = [BLUE, WHITE] + [(0, 0, 0)] * 254
    rows, mask = [], []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            p = pixel(size, x, y)
            row.append(1 if p == WHITE else 0)
        rows.append(bytes(row) + b"\0" * ((-len(row)) % 4))
        mask.append(mask_row(size, y))
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    return header(size, 8, 256) + pal + b"".join(rows) + b"".join(mask)


def rgb_image(size, bits):
    rows, mask = [], []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            p = pixel(size, x, y)
            r, g, b = p if p else (0, 0, 0)
            row += bytes((b, g, r))
            if bits == 32:
                row.append(0xff if p else 0)
        rows.append(bytes(row) + b"\0" * ((-len(row)) % 4))
        mask.append(mask_row(size, y))
    return header(size, bits, 0) + b"".join(rows) + b"".join(mask)


def mask_row(size, y):
    """AND mask row: 1 bits are transparent."""
    bits = bytearray((size + 31) // 32 * 4)
    for x in range(size):
        if pixel(size, x, y) is None:
            bits[x // 8] |= 0x80 >> (x % 8)
    return bytes(bits)


def header(size, bits, colours):
    # BITMAPINFOHEADER; the height counts the colour and mask halves.
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, colours, 0)


def main():
    images = [palette_image(s) if b == 8 else rgb_image(s, b) for s, b in IMAGES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (size, bits), data in zip(IMAGES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
