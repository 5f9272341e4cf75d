#!/usr/bin/python3
"""Writes a SIZE x SIZE grey PNG height map for benchmarks: a smooth noise
terrain, five octaves of value noise from 512 pixels down to 32 (as
bench/PngSettings.cpp's terrain), stretched over the whole range of 8 or
16 bits.

Usage: make_terrain_png.py SIZE OUT.png [8|16]
"""
import sys

import numpy as np
from PIL import Image


def value_noise(size, period, rng):
    """Random values on a lattice `period` pixels apart, smoothly
    interpolated (smoothstep) between them."""
    cells = -(-size // period) + 1
    lattice = rng.random((cells + 1, cells + 1), dtype=np.float32)
    t = np.arange(size, dtype=np.float32) / np.float32(period)
    i = t.astype(np.int64)
    f = t - i
    s = f * f * (3 - 2 * f)
    # Rows first, then columns: two passes of one-dimensional interpolation.
    rows = lattice[i] + (lattice[i + 1] - lattice[i]) * s[:, None]
    return rows[:, i] + (rows[:, i + 1] - rows[:, i]) * s[None, :]


def main():
    size, out = int(sys.argv[1]), sys.argv[2]
    bits = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    if bits not in (8, 16):
        sys.exit("bits: 8 or 16")
    rng = np.random.default_rng(1)
    h = np.zeros((size, size), dtype=np.float32)
    amplitude, period = 1.0, 512
    while period >= 32:
        h += amplitude * value_noise(size, period, rng)
        amplitude, period = amplitude * 0.5, period // 2
    h = (h - h.min()) / (h.max() - h.min())
    top = (1 << bits) - 1
    if bits == 8:
        image = Image.fromarray(np.round(h * top).astype(np.uint8), mode="L")
    else:
        image = Image.fromarray(np.round(h * top).astype(np.uint16), mode="I;16")
    # A fast level: the file is read, not kept.
    image.save(out, compress_level=1)


if __name__ == "__main__":
    main()
