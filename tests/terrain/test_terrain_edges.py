"""Terrain rasters at the edges of what their georeferencing says, as GIS
users meet them: grids past a pole, spheres, infinite nodata, rotated grids,
heights in metres under an RGBA normal map, and the memory budget."""
import math
import os
import sys

import numpy
import pytest
from osgeo import gdal, osr

sys.path.insert(0, os.path.dirname(__file__))
from test_terrain_cli import pixels as bands, run  # noqa: E402  the command line, and its normal maps read back

gdal.UseExceptions()


def geotiff(path, heights, srs, geotransform, nodata=None):
    driver = gdal.GetDriverByName("GTiff")
    rows, columns = heights.shape
    data = driver.Create(str(path), columns, rows, 1, gdal.GDT_Float32)
    data.SetGeoTransform(geotransform)
    reference = osr.SpatialReference()
    reference.SetFromUserInput(srs)
    data.SetSpatialRef(reference)
    if nodata is not None:
        data.GetRasterBand(1).SetNoDataValue(nodata)
    data.GetRasterBand(1).WriteArray(heights)
    data = None
    return path


def surface(rows=24, columns=32, seed=3):
    return (numpy.random.default_rng(seed).random((rows, columns)) * 40).astype(numpy.float32)


@pytest.mark.parametrize("origin_y, step_y", [(4500000.0, -30.0), (95.0, -1.0)], ids=["metres", "past-a-pole"])
def test_rows_past_a_pole_are_refused_naming_the_latitude(tmp_path, origin_y, step_y):
    # Numbers in metres under a file that says degrees, or a grid running past a pole.
    source = geotiff(tmp_path / "h.tif", surface(), "EPSG:4326", (500000.0, 30.0, 0, origin_y, 0, step_y))
    out = tmp_path / "n.tif"
    result = run("--true-slopes", source, out, expect=1)
    assert "outside −90° to 90°: its georeferencing is not geographic degrees" in result.stderr
    assert "Height map has a row at latitude " in result.stderr
    assert not out.exists()


def test_a_sphere_has_no_flattening(tmp_path):
    # One row: its pixel size along the row is the sphere's at its latitude.
    heights = surface(rows=1, columns=40)
    origin, step = 60.0 + 0.005, 0.01
    source = geotiff(tmp_path / "h.tif", heights, "+proj=longlat +R=6371000 +no_defs",
                     (10.0, step, 0, origin, 0, -step))
    run("--scale", "10", "--pixel-size", "auto", source, tmp_path / "auto.tif")
    phi = 60.0 * (math.pi / 180)
    x = 6371000 * math.cos(phi) * step * (math.pi / 180)
    run("--scale", "10", "--pixel-size", f"{x!r},1", source, tmp_path / "given.tif")
    assert numpy.array_equal(bands(tmp_path / "auto.tif"), bands(tmp_path / "given.tif"))


@pytest.mark.parametrize("fill", [-math.inf, math.inf])
def test_infinite_nodata_marks_missing_pixels(tmp_path, fill):
    heights = surface()
    heights[5:9, 7:12] = fill
    source = geotiff(tmp_path / "h.tif", heights, "EPSG:32632", (500000.0, 30.0, 0, 5200000.0, 0, -30.0), fill)
    out = tmp_path / "n.tif"
    run("--write", "rgba", "--true-slopes", source, out)
    normals = bands(out)
    assert (normals[3][5:9, 7:12] == 0).all() and (normals[2][5:9, 7:12] == 255).all()
    assert (normals[3] == 0).sum() == 20
    # The same value given on the command line; without it the file is refused.
    run("--write", "rgba", "--true-slopes", "--nodata", "inf" if fill > 0 else "-inf", source, tmp_path / "given.tif")
    assert numpy.array_equal(bands(tmp_path / "given.tif"), normals)
    result = run("--true-slopes", "--nodata", "none", source, tmp_path / "none.tif", expect=1)
    assert "not a finite number" in result.stderr


def test_a_rotated_grid_is_said_to_be_rotated(tmp_path):
    source = geotiff(tmp_path / "h.tif", surface(), "EPSG:32632", (500000.0, 30.0, 5.0, 5200000.0, 5.0, -30.0))
    result = run("--pixel-size", "auto", source, tmp_path / "n.tif", expect=1)
    assert "grid is rotated" in result.stderr


def test_alpha_of_heights_in_metres_is_the_mask_unless_asked(tmp_path):
    # Sea level, 0.4 m and a void: only the void may be transparent.
    heights = numpy.full((8, 8), 0.4, numpy.float32)
    heights[:, :3] = 0.0
    heights[6:, 6:] = -9999
    source = geotiff(tmp_path / "h.tif", heights, "EPSG:32632", (500000.0, 30.0, 0, 5200000.0, 0, -30.0), -9999)
    run("--write", "rgba", source, tmp_path / "mask.tif")
    alpha = bands(tmp_path / "mask.tif")[3]
    assert (alpha[6:, 6:] == 0).all() and (alpha == 255).sum() == 64 - 4
    run("--write", "rgba", "--alpha", "height", source, tmp_path / "height.tif")
    alpha = bands(tmp_path / "height.tif")[3]
    assert alpha[0, 0] == 0 and alpha[0, 4] == 102 and (alpha[6:, 6:] == 0).all()
    # An 8-bit height map keeps its height as alpha.
    picture = tmp_path / "h8.tif"
    data = gdal.GetDriverByName("GTiff").Create(str(picture), 4, 4, 1, gdal.GDT_Byte)
    data.GetRasterBand(1).WriteArray(numpy.arange(16, dtype=numpy.uint8).reshape(4, 4) * 16)
    data = None
    run("--write", "rgba", picture, tmp_path / "n8.tif")
    assert numpy.array_equal(bands(tmp_path / "n8.tif")[3], numpy.arange(16).reshape(4, 4) * 16)
    run("--alpha", "opacity", picture, tmp_path / "x.tif", expect=2)


def test_a_raw_shape_reads_a_file_of_any_name_as_raw(tmp_path):
    heights = (numpy.arange(15, dtype=numpy.uint8) * 17).reshape(3, 5)
    for name in ("h.raw", "h.bin"):
        heights.tofile(tmp_path / name)
        run("--raw", "5x3:u8", "--edges", "clamp", tmp_path / name, tmp_path / (name + ".png"))
    assert (tmp_path / "h.raw.png").read_bytes() == (tmp_path / "h.bin.png").read_bytes()
