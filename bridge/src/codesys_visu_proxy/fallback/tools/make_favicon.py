#!/usr/bin/env python3
"""Draws the fallback page's icon and writes it as favicon.ico.

One 16 x 16 image, 32 bits per pixel: a red disc (227, 0, 15) inside a grey
rounded frame, on a transparent ground. Edges are anti-aliased by sampling
each pixel on a 4 x 4 grid. The ICO container holds a BITMAPINFOHEADER, the
BGRA rows bottom-up and the 1-bit AND mask (all zero: the alpha channel
decides), 1,150 bytes in all.

Usage: make_favicon.py [output path]   (default: ../site/favicon.ico)
"""
import math
import os
import struct
import sys

SIZE = 16
SUBSAMPLES = 4
RED = (227, 0, 15)
GREY = (128, 128, 128)
FRAME_RADIUS = 4.0      # corner radius of the frame's outer edge
FRAME_WIDTH = 1.5       # width of the frame's stroke
DISC_RADIUS = 4.5


def rounded_rect_distance(x, y, half, radius):
    """Signed distance from (x, y) to a square of half-size `half` centred at
    the origin whose corners are rounded with `radius` (negative inside)."""
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def colour_at(x, y):
    """Colour and opacity of one sample, coordinates relative to the centre."""
    if math.hypot(x, y) <= DISC_RADIUS:
        return RED, 1.0
    d = rounded_rect_distance(x, y, SIZE / 2 - 0.5, FRAME_RADIUS)
    if -FRAME_WIDTH <= d <= 0.0:
        return GREY, 1.0
    return (0, 0, 0), 0.0


def pixel(px, py):
    """Averages the samples of one pixel into premultiplied-free BGRA."""
    total = [0.0, 0.0, 0.0]
    alpha = 0.0
    for sy in range(SUBSAMPLES):
        for sx in range(SUBSAMPLES):
            x = px + (sx + 0.5) / SUBSAMPLES - SIZE / 2
            y = py + (sy + 0.5) / SUBSAMPLES - SIZE / 2
            (r, g, b), a = colour_at(x, y)
            total[0] += r * a
            total[1] += g * a
            total[2] += b * a
            alpha += a
    n = SUBSAMPLES * SUBSAMPLES
    if alpha == 0.0:
        return bytes((0, 0, 0, 0))
    r, g, b = (round(c / alpha) for c in total)
    return bytes((b, g, r, round(255 * alpha / n)))


def build_ico():
    rows = []
    for py in range(SIZE):
        rows.append(b"".join(pixel(px, py) for px in range(SIZE)))
    pixels = b"".join(reversed(rows))  # bitmap rows run bottom-up
    mask_row = ((SIZE + 31) // 32) * 4
    mask = bytes(mask_row * SIZE)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0,
                       len(pixels) + len(mask), 0, 0, 0, 0)
    image = info + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "site", "favicon.ico")
    data = build_ico()
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
