#!/usr/bin/env bash
# Draws docs/kernels.png: one noisy 8-bit height map and its normal maps under
# each --kernel of the command-line tool of BUILD_DIR (default build), side by
# side, with ImageMagick: forward's jagged, half-pixel-shifted steps against
# the smoothed 3 × 3 and 5 × 5 kernels.
# Usage: scripts/make-kernel-picture.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Rounded hills with a grain of noise, as 8-bit grey (the terraces and the
# grain are what the kernels smooth).
/usr/bin/python3 - <<'PY'
import numpy as np
from PIL import Image
size = 160
rng = np.random.default_rng(27)
y, x = np.mgrid[0:size, 0:size] / size
height = 0.5 + 0.3 * np.sin(9 * x) * np.cos(7 * y) + 0.1 * np.sin(23 * (x + y)) + 0.03 * rng.random((size, size))
height = (height - height.min()) / (height.max() - height.min())
Image.fromarray(np.round(height * 255).astype(np.uint8)).save("heights.png")
PY
args=(-label "8-bit height map" heights.png)
for kernel in forward central sobel scharr prewitt sobel5; do
  "$quilvane" --kernel "$kernel" --scale 0.4 --axes opengl --edges clamp heights.png "$kernel.png"
  args+=(-label "--kernel $kernel" "$kernel.png")
done
montage "${args[@]}" -tile 7x1 -geometry +6+6 -pointsize 13 -font Liberation-Sans "$root/docs/kernels.png"
echo "Wrote docs/kernels.png"
