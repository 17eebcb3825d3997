#!/usr/bin/env python3
"""Writes the Windows icon (16, 32 and 48 pixels) of the stopwatch that
packaging/linux/napwatch.svg draws, rasterised here with 4 x 4 supersampling, so that the
build needs no image tool.

    make_icon.py OUT.ico
"""

import math
import struct
import sys

INK, FACE, SWEEP, HAND = (0x2E, 0x34, 0x40), (0xEC, 0xEF, 0xF4), (0x88, 0xC0, 0xD0), (0xBF, 0x61, 0x6A)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def colour_at(x, y):
    """The picture's colour at a point of its 128 x 128 canvas, or None outside it."""
    if segment_distance(x, y, 64, 72, 101, 50) <= 3:
        return HAND
    if math.hypot(x - 64, y - 72) <= 7:
        return INK
    if segment_distance(x, y, 64, 28, 64, 38) <= 2.5:
        return INK
    r = math.hypot(x - 64, y - 72)
    if 46 <= r <= 54:
        return INK
    if r < 46:
        # The sweep from 12 o'clock to the hand: angles measured clockwise from up.
        angle = math.degrees(math.atan2(x - 64, -(y - 72))) % 360
        hand = math.degrees(math.atan2(101 - 64, -(50 - 72))) % 360
        return SWEEP if r <= 44 and 0 <= angle <= hand else FACE
    if 54 <= x <= 74 and 6 <= y <= 16 or 61 <= x <= 67 and 14 <= y <= 24:
        return INK
    return None


def image(size):
    """A 32-bit icon image: BITMAPINFOHEADER, bottom-up BGRA rows, then the AND mask."""
    step = 128 / size
    pixels = []
    for row in range(size - 1, -1, -1):
        for col in range(size):
            hits = []
            for sy in range(4):
                for sx in range(4):
                    hits.append(colour_at((col + (sx + 0.5) / 4) * step, (row + (sy + 0.5) / 4) * step))
            inside = [h for h in hits if h is not None]
            alpha = round(255 * len(inside) / len(hits))
            if inside:
                r, g, b = (round(sum(c[k] for c in inside) / len(inside)) for k in range(3))
            else:
                r = g = b = 0
            pixels.append(struct.pack("<BBBB", b, g, r, alpha))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(pixels) + bytes(mask_row * size)


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
