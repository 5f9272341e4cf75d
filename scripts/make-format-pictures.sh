#!/usr/bin/env bash
# Draws docs/heightmap-and-normal.png: a 16-bit PNG terrain height map and
# the normal map the command-line tool of BUILD_DIR (default build) writes
# for it as a PNG (--axes opengl), side by side, with ImageMagick.
# Usage: scripts/make-format-pictures.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Fractal noise on a 256 × 256 grid: random octaves from 4 × 4 to 64 × 64,
# each smoothly enlarged, as 16-bit grey, so smooth slopes show no 8-bit
# terraces.
/usr/bin/python3 - <<'PY'
import numpy as np
from PIL import Image
size = 256
rng = np.random.default_rng(2026)
height = np.zeros((size, size))
for cells in (4, 8, 16, 32, 64):
    noise = Image.fromarray(rng.random((cells, cells)).astype(np.float32), "F")
    height += np.asarray(noise.resize((size, size), Image.BICUBIC)) * (4 / cells) ** 1.2
height = (height - height.min()) / (height.max() - height.min())
Image.fromarray(np.round(height * 65535).astype(np.uint16)).save("terrain.png")
PY
"$quilvane" --scale 0.3 --axes opengl --edges clamp terrain.png normal.png
montage -label "16-bit PNG height map" terrain.png -label "normal map (PNG, --axes opengl)" normal.png \
  -tile 2x1 -geometry +8+8 -pointsize 14 -font Liberation-Sans "$root/docs/heightmap-and-normal.png"
echo "Wrote docs/heightmap-and-normal.png"
