#!/usr/bin/env bash
# Draws docs/conventions.png: a dome height map and its normal map under each
# choice of axes, side by side, with the command-line tool of BUILD_DIR
# (default build) and ImageMagick.
# Usage: scripts/make-convention-pictures.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# A dome in the middle of a 128 × 128 one-byte height map, flat around it.
/usr/bin/python3 - <<'PY'
import math, struct
size, centre = 128, 63.5
rows = []
for y in range(size):  # stored bottom-up: the last row is the top of the picture
    row = bytearray()
    for x in range(size):
        d = math.hypot(x - centre, (size - 1 - y) - centre) / 48
        row.append(int(round(255 * math.sqrt(1 - d * d))) if d < 1 else 0)
    rows.append(bytes(row))
palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
data = b"".join(rows)
offset = 54 + len(palette)
head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
head += struct.pack("<IiiHHIIiiII", 40, size, size, 1, 8, 0, len(data), 2835, 2835, 256, 0)
open("dome.bmp", "wb").write(head + palette + data)
PY
tiles=(-label "height map" dome.bmp)
for axes in rows opengl directx; do
  "$quilvane" --read byte --scale 0.3 --axes "$axes" dome.bmp "$axes.bmp"
  tiles+=(-label "--axes $axes" "$axes.bmp")
done
montage "${tiles[@]}" -tile 4x1 -geometry +8+8 -pointsize 14 -font Liberation-Sans "$root/docs/conventions.png"
echo "Wrote docs/conventions.png"
