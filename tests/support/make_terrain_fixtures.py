#!/usr/bin/python3
"""Terrain fixtures made with GDAL and numpy, for the format and mosaic tests.

    make_terrain_fixtures.py OUTDIR [NAME...]  makes every fixture in OUTDIR, or
                                               only those named (projected_float32,
                                               geographic_float32, int16_dem,
                                               int_kinds, tiles, raw_files)
    make_terrain_fixtures.py describe FILE     prints what GDAL sees of FILE's
                                               place on the earth (one line each:
                                               geoTransform, the coordinate
                                               system's WKT, nodata, the last
                                               band's colour interpretation)

Each fixture has a function of its own, so that other tests can make only
what they need. Beside each GeoTIFF, NAME.heights.f32 holds the heights
numpy gave GDAL (float32, little-endian, rows from the top), where a test
compares a decoder's heights with them. Debian's python3-gdal and
python3-numpy load under /usr/bin/python3.
"""
import json
import os
import subprocess
import sys

import numpy
from osgeo import gdal, osr

gdal.UseExceptions()

NODATA_HOLE = (slice(10, 20), slice(20, 30))  # rows 10-19, columns 20-29


def _surface(width, height, base=100.0, relief=50.0):
    """A smooth terrain in metres: ridges along both axes."""
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    return base + relief * numpy.sin(x / 7.0) * numpy.cos(y / 5.0) + 0.25 * x + 0.5 * y


def _write(path, array, gdal_type, epsg, geotransform, nodata=None, options=()):
    driver = gdal.GetDriverByName("GTiff")
    height, width = array.shape
    dataset = driver.Create(path, width, height, 1, gdal_type, list(options))
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(epsg)
    dataset.SetProjection(reference.ExportToWkt())
    dataset.SetGeoTransform(geotransform)
    band = dataset.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(array)
    dataset.FlushCache()
    dataset = None
    array.astype("<f4").tofile(path[: -len(".tif")] + ".heights.f32")


def projected_float32(outdir):
    """UTM zone 33N (EPSG:32633), 30 m pixels, heights in metres, a 10 x 10
    hole of -9999 (nodata)."""
    heights = _surface(64, 48).astype(numpy.float32)
    heights[NODATA_HOLE] = -9999
    path = os.path.join(outdir, "projected_float32.tif")
    _write(path, heights, gdal.GDT_Float32, 32633, (500000.0, 30.0, 0.0, 5000000.0, 0.0, -30.0), nodata=-9999)
    return path


def geographic_float32(outdir):
    """WGS 84 (EPSG:4326), one arc-second pixels at 46° N, a 10 x 10 hole of
    NaN (nodata nan)."""
    heights = _surface(40, 30, base=1500.0).astype(numpy.float32)
    heights[NODATA_HOLE] = numpy.nan
    path = os.path.join(outdir, "geographic_float32.tif")
    _write(path, heights, gdal.GDT_Float32, 4326, (10.0, 1.0 / 3600, 0.0, 46.0, 0.0, -1.0 / 3600), nodata=float("nan"))
    return path


def int16_dem(outdir):
    """An int16 elevation model in metres, as SRTM stores them: below and
    above sea level, the extremes of int16 among them, -32768 as nodata."""
    heights = (_surface(33, 17, base=0.0, relief=400.0) * 3).astype(numpy.int16)
    heights[0, 0] = -32768
    heights[0, 1] = 32767
    heights[0, 2] = -1
    path = os.path.join(outdir, "int16_dem.tif")
    _write(path, heights, gdal.GDT_Int16, 32633, (300000.0, 90.0, 0.0, 4000000.0, 0.0, -90.0), nodata=-32768,
           options=["COMPRESS=DEFLATE", "PREDICTOR=2"])
    return path


def int_kinds(outdir):
    """One small GeoTIFF per signed integer kind (int8 as GDAL 3.6 writes it:
    a signed byte; int32), values at the ends of their range."""
    paths = []
    for name, gdal_type, dtype, low, high in (
        ("int8", gdal.GDT_Byte, numpy.int8, -128, 127),
        ("int32", gdal.GDT_Int32, numpy.int32, -2147483648, 2147483647),
    ):
        values = numpy.linspace(low, high, 5 * 3, dtype=numpy.float64).reshape(3, 5)
        values = numpy.clip(numpy.round(values), low, high).astype(dtype)
        values[0, 0], values[2, 4] = low, high
        path = os.path.join(outdir, name + ".tif")
        options = ["PIXELTYPE=SIGNEDBYTE"] if name == "int8" else []
        _write(path, values, gdal_type, 32633, (0.0, 1.0, 0.0, 3.0, 0.0, -1.0), options=options)
        values.astype("<i4").tofile(os.path.join(outdir, name + ".values.i32"))
        paths.append(path)
    return paths


def mosaic_source(outdir, width=60, height=45):
    """The raster the tiles are cut from: projected float32, 10 m pixels."""
    heights = _surface(width, height, base=300.0).astype(numpy.float32)
    path = os.path.join(outdir, "mosaic_whole.tif")
    _write(path, heights, gdal.GDT_Float32, 32633, (600000.0, 10.0, 0.0, 5100000.0, 0.0, -10.0))
    return path


def tiles(outdir, across=3, down=3, tiled=False, source=None):
    """Tiles cut from one raster with gdal_translate -srcwin, `across` x
    `down` of them, named tile_ROW_COLUMN.tif in a folder of their own
    (tiles_tiled or tiles_stripped): internally tiled (16 x 16 blocks) or
    stripped. Returns the folder."""
    source = source or mosaic_source(outdir)
    dataset = gdal.Open(source)
    width, height = dataset.RasterXSize, dataset.RasterYSize
    dataset = None
    folder = os.path.join(outdir, "tiles_tiled" if tiled else "tiles_stripped")
    os.makedirs(folder, exist_ok=True)
    options = ["-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16"] if tiled else []
    xs = [width * i // across for i in range(across + 1)]
    ys = [height * j // down for j in range(down + 1)]
    for j in range(down):
        for i in range(across):
            window = [str(v) for v in (xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j])]
            target = os.path.join(folder, "tile_%d_%d.tif" % (j, i))
            subprocess.run(["gdal_translate", "-q", "-srcwin", *window, *options, source, target], check=True)
    return folder


def raw_files(outdir):
    """RAW height maps from numpy: a 32 x 32 square of 16-bit little-endian
    samples (.r16, the side from the size), and a 5 x 3 picture in each
    sample kind (NAME.raw) with its values as float32 (NAME.values.f32)."""
    square = (numpy.arange(32 * 32, dtype=numpy.uint32) * 61 % 65536).astype("<u2").reshape(32, 32)
    square[0, 0], square[31, 31] = 0, 65535
    square.tofile(os.path.join(outdir, "square.r16"))
    square.astype("<f4").tofile(os.path.join(outdir, "square.values.f32"))
    values = numpy.array([[0, 1, 2, 3, 4], [100, 200, 255, 128, 7], [9, 8, 6, 5, 250]], dtype=numpy.float64)
    kinds = {
        "u8": values.astype(numpy.uint8),
        "u16le": (values * 257).astype("<u2"),
        "u16be": (values * 257 + 1).astype(">u2"),
        "f32le": (values * 0.5 - 20.25).astype("<f4"),
    }
    for name, array in kinds.items():
        array.tofile(os.path.join(outdir, name + ".raw"))
        array.astype("<f4").tofile(os.path.join(outdir, name + ".values.f32"))


def describe(path):
    """What GDAL sees of a file's georeferencing, a line each."""
    info = json.loads(subprocess.run(["gdalinfo", "-json", path], check=True, capture_output=True, text=True).stdout)
    bands = info.get("bands", [])
    print(json.dumps(info.get("geoTransform")))
    print((info.get("coordinateSystem") or {}).get("wkt", "").replace("\n", " "))
    print(json.dumps(bands[0].get("noDataValue") if bands else None))
    print(bands[-1].get("colorInterpretation", "") if bands else "")
    print(json.dumps(bands[0].get("mask", {}).get("flags", []) if bands else []))


def main(argv):
    if len(argv) == 3 and argv[1] == "describe":
        describe(argv[2])
        return 0
    makers = {
        "projected_float32": projected_float32,
        "geographic_float32": geographic_float32,
        "int16_dem": int16_dem,
        "int_kinds": int_kinds,
        "tiles": lambda outdir: [tiles(outdir, tiled=tiled, source=mosaic_source(outdir)) for tiled in (False, True)],
        "raw_files": raw_files,
    }
    if len(argv) < 2 or any(name not in makers for name in argv[2:]):
        print(__doc__, file=sys.stderr)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name in argv[2:] or makers:
        makers[name](outdir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
