#!/usr/bin/env bash
# Terrain at scale: the peak memory of converting a 16384 × 16384 float
# GeoTIFF (1 GiB of heights) with --true-slopes, and the time of a 4 × 4
# mosaic batch (--edges mosaic) against converting the same 16 tiles
# independently (--edges clamp), each timed by hyperfine.
# Usage: bench/terrain/terrain-bench.sh [BUILD_DIR] [WORK_DIR]
# Needs gdal-bin, python3-gdal, hyperfine and time (scripts/debian-packages-test.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"

# A 16384² float GeoTIFF in metres (stripped, uncompressed), written in bands
# of rows so that making it takes little memory either.
/usr/bin/python3 - <<'PY'
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
def make(name, size, tiled=False):
    options = ["TILED=YES"] if tiled else []
    dataset = gdal.GetDriverByName("GTiff").Create(name, size, size, 1, gdal.GDT_Float32, options)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    dataset.SetProjection(srs.ExportToWkt())
    dataset.SetGeoTransform((500000.0, 30.0, 0.0, 5300000.0, 0.0, -30.0))
    band = dataset.GetRasterBand(1)
    band.SetNoDataValue(-9999)
    x = np.arange(size, dtype=np.float64)
    for y0 in range(0, size, 512):
        y = np.arange(y0, y0 + 512, dtype=np.float64)[:, None]
        heights = 800 + 300 * np.sin(x / 97.0) * np.cos(y / 61.0) + 0.01 * x
        band.WriteArray(heights.astype(np.float32), 0, y0)
    dataset = None
make("dem16k.tif", 16384)
make("dem4k.tif", 4096)
PY
mkdir -p tiles
for j in 0 1 2 3; do
  for i in 0 1 2 3; do
    gdal_translate -q -srcwin $((i * 1024)) $((j * 1024)) 1024 1024 dem4k.tif "tiles/t${j}_${i}.tif"
  done
done

echo "== 16384² float GeoTIFF, --true-slopes --edges clamp"
/usr/bin/time -f "%e s, peak %M KiB" "$quilvane" --true-slopes --edges clamp dem16k.tif dem16k_normal.tif

echo "== 4 × 4 tiles of 1024² floats: mosaic against independent"
hyperfine --warmup 1 --runs 5 \
  -n independent "$quilvane -q --true-slopes --edges clamp -o out_clamp -p NAME_n.tif tiles/*.tif" \
  -n mosaic "$quilvane -q --true-slopes --edges mosaic -o out_mosaic -p NAME_n.tif tiles/*.tif" \
  -n "whole 4096²" "$quilvane --true-slopes --edges clamp dem4k.tif dem4k_n.tif"
