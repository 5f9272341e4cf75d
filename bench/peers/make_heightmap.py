#!/usr/bin/python3
"""Writes a W x H height map for benchmarks: smooth tiling waves plus noise.

Usage: make_heightmap.py SIZE OUT.bmp [rgb|byte]
"""
import struct
import sys

import numpy as np


def main():
    size, out = int(sys.argv[1]), sys.argv[2]
    layout = sys.argv[3] if len(sys.argv) > 3 else "rgb"
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) * np.float32(2 * np.pi / size)
    v = 0.4 * np.sin(3 * x) * np.cos(2 * y) + 0.3 * np.sin(5 * x + 7 * y)
    rng = np.random.default_rng(1)
    h = np.clip(127 + v * 120 + rng.normal(0, 6, v.shape), 0, 255).astype(np.uint8)
    pixels = np.repeat(h[:, :, None], 3, axis=2) if layout == "rgb" else h
    bits = 24 if layout == "rgb" else 8
    data = pixels.tobytes()
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, size, size, 1, bits, 0, len(data), 2835, 2835, 0, 0)
    with open(out, "wb") as f:
        f.write(header + data)


if __name__ == "__main__":
    main()
