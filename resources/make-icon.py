#!/usr/bin/python3
"""Renders the application icon with the conversion itself.

A 64 x 64 height map (a dome crossed by a raised quill stroke) is written as a
24-bit bitmap, converted to a normal map by the quilvane command line, and the
normals become the icon's colours; pixels outside the dome are transparent.
Writes QuilvaneWriter.png (64 x 64, 32-bit RGBA) and QuilvaneWriter.ico (one
64 x 64 image at 32 bits per pixel) beside this script.

Usage: resources/make-icon.py PATH/TO/quilvane  (Debian's python3 with python3-pil)
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image

SIZE = 64
HERE = os.path.dirname(os.path.abspath(__file__))


def height(x, y):
    """Height 0..255 at pixel centre (x, y), y counted from the top."""
    cx = cy = (SIZE - 1) / 2
    r = math.hypot(x - cx, y - cy) / 30.0
    dome = 150 * math.sqrt(max(0.0, 1 - r * r))
    # The quill: a ridge from the lower left to the upper right, thinning at its tip.
    t = ((x - 14) + (50 - y)) / 2 / 36
    d = abs((x - 14) - (50 - y)) / math.sqrt(2)
    width = 5 * (1 - max(0.0, min(1.0, t))) + 1
    ridge = 80 * max(0.0, 1 - d / width) if 0 <= t <= 1 and r < 1 else 0
    return max(0, min(255, round(dome + ridge)))


def bitmap(path):
    # Bottom-up rows; the first byte of every triple is the height.
    rows = []
    for y in reversed(range(SIZE)):
        rows.append(b"".join(bytes([height(x, y)] * 3) for x in range(SIZE)))
    data = b"".join(rows)
    head = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(head + data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        heights = os.path.join(work, "heights.bmp")
        normals = os.path.join(work, "normals.bmp")
        bitmap(heights)
        subprocess.run([sys.argv[1], "--scale", "0.25", heights, normals], check=True)
        with open(normals, "rb") as f:
            data = f.read()[54:]
    icon = Image.new("RGBA", (SIZE, SIZE))
    for y in range(SIZE):
        stored = SIZE - 1 - y
        for x in range(SIZE):
            b, g, r = data[3 * (stored * SIZE + x): 3 * (stored * SIZE + x) + 3]
            # Soft edge: alpha falls off over the dome's last pixel.
            edge = 30.5 - math.hypot(x - (SIZE - 1) / 2, y - (SIZE - 1) / 2)
            alpha = round(255 * max(0.0, min(1.0, edge)))
            icon.putpixel((x, y), (r, g, b, alpha))
    icon.save(os.path.join(HERE, "QuilvaneWriter.png"))
    icon.save(os.path.join(HERE, "QuilvaneWriter.ico"), sizes=[(SIZE, SIZE)], bitmap_format="bmp")


if __name__ == "__main__":
    main()
