#!/usr/bin/python3
"""The same normal-map formula in numpy float32: a peer for speed, not exact.

Usage: numpy_normals.py HEIGHTMAP NORMALMAP [SCALE]
Reads a packed 24-bit bitmap (height in the first byte of each pixel), writes
a 24-bit normal map with the input's header.
"""
import sys

import numpy as np


def main():
    src, dst = sys.argv[1], sys.argv[2]
    scale = np.float32(sys.argv[3]) if len(sys.argv) > 3 else np.float32(1)
    raw = np.fromfile(src, dtype=np.uint8)
    header = raw[:54].copy()
    width = int(np.frombuffer(header[18:22].tobytes(), "<i4")[0])
    height = int(np.frombuffer(header[22:26].tobytes(), "<i4")[0])
    h = raw[54:54 + width * height * 3].reshape(height, width, 3)[:, :, 0].astype(np.float32) * np.float32(1 / 255)
    s = np.float32(0.1) * scale
    nx = -(np.roll(h, -1, axis=0) - h) * s
    ny = -(np.roll(h, -1, axis=1) - h) * s
    nz = np.full_like(h, s * s)
    length = np.sqrt(nx * nx + ny * ny + nz * nz)
    out = np.empty((height, width, 3), np.uint8)
    for i, n in enumerate((nz, ny, nx)):
        out[:, :, i] = np.rint((n / length * 255 + 255) / 2).astype(np.uint8)
    with open(dst, "wb") as f:
        f.write(header.tobytes())
        f.write(out.tobytes())


if __name__ == "__main__":
    main()
