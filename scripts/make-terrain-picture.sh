#!/usr/bin/env bash
# Draws docs/terrain.png: a GeoTIFF elevation model in metres (UTM zone 33N,
# 30 m pixels, a void of nodata) and the normal map the command-line tool of
# BUILD_DIR (default build) writes for it with --true-slopes, side by side.
# The heights are shown as grey, the void in red; the normal map's missing
# pixels (alpha 0) show the checkerboard behind them.
# Usage: scripts/make-terrain-picture.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Ridged fractal terrain, 300 to 800 m over 7.7 × 7.7 km, with an oval void.
/usr/bin/python3 - <<'PY'
import numpy as np
from osgeo import gdal, osr
from PIL import Image
gdal.UseExceptions()
size = 256
rng = np.random.default_rng(46)
height = np.zeros((size, size))
for cells in (3, 6, 12, 24, 48):
    noise = Image.fromarray(rng.random((cells, cells)).astype(np.float32), "F")
    height += np.asarray(noise.resize((size, size), Image.BICUBIC)) * (3 / cells) ** 1.1
height = 1 - np.abs(2 * (height - height.min()) / (height.max() - height.min()) - 1)
metres = (300 + 500 * height ** 1.5).astype(np.float32)
y, x = np.mgrid[0:size, 0:size]
void = ((x - 170) / 30.0) ** 2 + ((y - 80) / 18.0) ** 2 < 1
metres[void] = -9999
dataset = gdal.GetDriverByName("GTiff").Create("dem.tif", size, size, 1, gdal.GDT_Float32)
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
dataset.SetProjection(srs.ExportToWkt())
dataset.SetGeoTransform((500000.0, 30.0, 0.0, 5200000.0, 0.0, -30.0))
dataset.GetRasterBand(1).SetNoDataValue(-9999)
dataset.GetRasterBand(1).WriteArray(metres)
dataset = None
grey = np.where(void, 0, (metres - 300) / 500 * 255).astype(np.uint8)
rgb = np.stack([np.where(void, 200, grey), grey, grey], axis=-1).astype(np.uint8)
Image.fromarray(rgb).save("heights.png")
PY
"$quilvane" --true-slopes --edges clamp --write rgba dem.tif normal.tif
convert normal.tif -background '#bbbbbb' -flatten normal.png
montage -label "heights in metres, void in red" heights.png \
  -label "normal map, --true-slopes" normal.png \
  -tile 2x1 -geometry +8+8 -pointsize 14 -font Liberation-Sans "$root/docs/terrain.png"
echo "Wrote docs/terrain.png"
