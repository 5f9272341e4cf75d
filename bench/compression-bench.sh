#!/usr/bin/env bash
# TIFF normal maps compressed on every core: the time and peak memory of
# converting an 8192² float GeoTIFF (written in 512² tiles) and the same
# heights as a plain TIFF (written in strips), with the default compression
# against --compression 0, and the common DEM tool's hillshade of the same
# GeoTIFF as a peer. The commands run interleaved, round after round (each
# round in a new order), each timed by /usr/bin/time; the medians of the
# elapsed and the CPU time (user + system) and the ratios are printed at
# the end. On a machine shared with other work the elapsed times tell how
# the cores were shared; the CPU times tell what each command costs.
# Usage: bench/compression-bench.sh [BUILD_DIR] [WORK_DIR] [ROUNDS]
# QUILVANE_BASELINE=/path/to/quilvane adds that build's default as a row
# (for example the build before a change).
# Needs gdal-bin, python3-gdal, python3-numpy and time (scripts/debian-packages-test.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=${2:-$(mktemp -d)}
rounds=${3:-7}
mkdir -p "$work"
cd "$work"

# 8192² float heights in metres, 30 m pixels: broad hills, ridges and half
# a metre of noise, as a real elevation model has (its normal map is not
# made of long repeats). Written in bands, stripped and uncompressed.
if [ ! -f dem8k.tif ]; then
  /usr/bin/python3 - <<'PY'
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
size = 8192
dataset = gdal.GetDriverByName("GTiff").Create("dem8k.tif", size, size, 1, gdal.GDT_Float32)
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
dataset.SetProjection(srs.ExportToWkt())
dataset.SetGeoTransform((500000.0, 30.0, 0.0, 5300000.0, 0.0, -30.0))
band = dataset.GetRasterBand(1)
band.SetNoDataValue(-9999)
rng = np.random.default_rng(1)
x = np.arange(size, dtype=np.float64)
for y0 in range(0, size, 512):
    y = np.arange(y0, y0 + 512, dtype=np.float64)[:, None]
    heights = (800 + 300 * np.sin(x / 97.0) * np.cos(y / 61.0) + 40 * np.sin(x / 13.0 + y / 17.0)
               + rng.normal(0, 0.5, (512, size)))
    band.WriteArray(heights.astype(np.float32), 0, y0)
dataset = None
PY
  # The same heights without georeferencing: a plain TIFF, whose normal map is a texture in strips.
  gdal_translate -q -co PROFILE=BASELINE dem8k.tif plain8k.tif
  rm -f plain8k.tif.aux.xml
fi

names=("geotiff-default" "geotiff-none" "plain-default" "plain-none" "hillshade")
commands=("$quilvane -q dem8k.tif out_geo_default.tif"
          "$quilvane -q --compression 0 dem8k.tif out_geo_none.tif"
          "$quilvane -q plain8k.tif out_plain_default.tif"
          "$quilvane -q --compression 0 plain8k.tif out_plain_none.tif"
          "gdaldem hillshade -q dem8k.tif out_hillshade.tif")
if [ -n "${QUILVANE_BASELINE:-}" ]; then
  names+=("geotiff-default-baseline" "plain-default-baseline")
  commands+=("$QUILVANE_BASELINE -q dem8k.tif out_geo_baseline.tif"
             "$QUILVANE_BASELINE -q plain8k.tif out_plain_baseline.tif")
fi

: > times.txt
count=${#names[@]}
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < count; k++)); do
    i=$(((k + round) % count))  # each round starts one command later
    /usr/bin/time -o time.txt -f "%e %M %U %S" ${commands[$i]}
    echo "${names[$i]} $(cat time.txt)" >> times.txt
  done
done

/usr/bin/python3 - "$count" "${names[@]}" <<'PY'
import os, statistics, sys
count = int(sys.argv[1])
names = sys.argv[2:2 + count]
runs = {name: [] for name in names}
cpu = {name: [] for name in names}
for line in open("times.txt"):
    name, seconds, kib, user, system = line.split()
    runs[name].append((float(seconds), int(kib)))
    cpu[name].append(float(user) + float(system))
files = {"geotiff-default": "out_geo_default.tif", "geotiff-none": "out_geo_none.tif",
         "plain-default": "out_plain_default.tif", "plain-none": "out_plain_none.tif",
         "hillshade": "out_hillshade.tif", "geotiff-default-baseline": "out_geo_baseline.tif",
         "plain-default-baseline": "out_plain_baseline.tif"}
median = {name: statistics.median(s for s, _ in runs[name]) for name in names}
print(f"{'command':<26} {'median s':>9} {'min s':>7} {'max s':>7} {'CPU s':>7} {'peak MiB':>9} {'file MiB':>9}  (of {len(runs[names[0]])} runs)")
for name in names:
    times = [s for s, _ in runs[name]]
    peak = max(k for _, k in runs[name]) / 1024
    size = os.path.getsize(files[name]) / 2**20
    print(f"{name:<26} {median[name]:>9.2f} {min(times):>7.2f} {max(times):>7.2f} {statistics.median(cpu[name]):>7.2f} "
          f"{peak:>9.0f} {size:>9.1f}")
print()
print(f"GeoTIFF: default / --compression 0 = {median['geotiff-default'] / median['geotiff-none']:.2f}")
print(f"plain TIFF: default / --compression 0 = {median['plain-default'] / median['plain-none']:.2f}")
print(f"GeoTIFF default / hillshade = {median['geotiff-default'] / median['hillshade']:.2f}, "
      f"--compression 0 / hillshade = {median['geotiff-none'] / median['hillshade']:.2f}")
if "geotiff-default-baseline" in median:
    print(f"baseline default / --compression 0: GeoTIFF {median['geotiff-default-baseline'] / median['geotiff-none']:.2f}, "
          f"plain {median['plain-default-baseline'] / median['plain-none']:.2f}")
PY
