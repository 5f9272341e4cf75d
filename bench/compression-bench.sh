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
# Usage: bench/compression-bench.sh [BUILD_DIR] [WORK_DIR] [ROUNDS] [NOISE]
# NOISE: the heights' measurement noise in metres (default 0.25; 0 for a
# smooth terrain, whose normal map compresses well).
# QUILVANE_BASELINE=/path/to/quilvane adds that build's default as a row
# (for example the build before a change).
# Needs gdal-bin, python3-gdal, python3-numpy and time (scripts/debian-packages-test.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quilvane=$(cd "${1:-$root/build}" && pwd)/bin/quilvane
work=${2:-$(mktemp -d)}
rounds=${3:-7}
noise=${4:-0.25}
mkdir -p "$work"
cd "$work"

# 8192² float heights in metres, 30 m pixels: fractal value noise (octaves
# from 2048 pixels down to 4, each half as high as the one before, 1500 m of
# relief) and NOISE metres of measurement noise, as a real elevation model
# has (a quarter of a metre over 30 m pixels is about one level of an 8-bit
# normal map: its low bits are noise, and Deflate saves little). Stripped
# and uncompressed; made again when NOISE changes.
if [ ! -f dem8k.tif ] || [ "$(cat noise.txt 2>/dev/null)" != "$noise" ]; then
  NOISE=$noise /usr/bin/python3 - <<'PY'
import os
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
size = 8192
rng = np.random.default_rng(1)

def value_noise(period):
    cells = -(-size // period) + 1
    lattice = rng.random((cells + 1, cells + 1), dtype=np.float32)
    t = np.arange(size, dtype=np.float32) / np.float32(period)
    i = t.astype(np.int64)
    f = t - i
    s = f * f * (3 - 2 * f)
    rows = lattice[i] + (lattice[i + 1] - lattice[i]) * s[:, None]
    return rows[:, i] + (rows[:, i + 1] - rows[:, i]) * s[None, :]

heights = np.zeros((size, size), dtype=np.float32)
amplitude, period = np.float32(750), 2048
while period >= 4:
    heights += amplitude * value_noise(period)
    amplitude, period = amplitude * np.float32(0.5), period // 2
noise = float(os.environ["NOISE"])
if noise > 0:
    heights += rng.normal(0, noise, (size, size)).astype(np.float32)
dataset = gdal.GetDriverByName("GTiff").Create("dem8k.tif", size, size, 1, gdal.GDT_Float32)
srs = osr.SpatialReference()
srs.ImportFromEPSG(32633)
dataset.SetProjection(srs.ExportToWkt())
dataset.SetGeoTransform((500000.0, 30.0, 0.0, 5300000.0, 0.0, -30.0))
band = dataset.GetRasterBand(1)
band.SetNoDataValue(-9999)
band.WriteArray(heights)
dataset = None
PY
  # The same heights without georeferencing: a plain TIFF, whose normal map is a texture in strips.
  gdal_translate -q -co PROFILE=BASELINE dem8k.tif plain8k.tif
  rm -f plain8k.tif.aux.xml
  echo "$noise" > noise.txt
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
