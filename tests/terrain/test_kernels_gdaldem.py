"""The kernels checked against a tool no one here wrote: on a projected DEM in metres, the slope and
aspect of our 16-bit `sobel` and `central` normals (true slopes) equal gdaldem's Horn and
Zevenbergen-Thorne slope and aspect at every interior pixel."""
import os
import subprocess

import numpy
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()
CLI = os.environ.get("QUILVANE_CLI", "quilvane")


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    """Hills and a grain of noise, in metres, on 30 m pixels of UTM zone 33N."""
    path = str(tmp_path_factory.mktemp("dem") / "dem.tif")
    rng = numpy.random.default_rng(7)
    y, x = numpy.mgrid[0:150, 0:200].astype(numpy.float64)
    heights = 900 + 250 * numpy.sin(x / 23.0) * numpy.cos(y / 17.0) + 60 * numpy.sin((x + 2 * y) / 9.0)
    heights += rng.normal(0, 3, heights.shape)
    dataset = gdal.GetDriverByName("GTiff").Create(path, 200, 150, 1, gdal.GDT_Float32)
    dataset.SetGeoTransform((500000.0, 30.0, 0.0, 6000000.0, 0.0, -30.0))
    system = osr.SpatialReference()
    system.ImportFromEPSG(32633)
    dataset.SetProjection(system.ExportToWkt())
    dataset.GetRasterBand(1).WriteArray(heights.astype(numpy.float32))
    dataset = None
    return path


def gdaldem(mode, dem, algorithm, out):
    subprocess.run(["gdaldem", mode, "-q", "-alg", algorithm, dem, out], check=True)
    return gdal.Open(out).ReadAsArray().astype(numpy.float64)


@pytest.mark.parametrize("kernel, algorithm", [("sobel", "Horn"), ("horn", "Horn"),
                                               ("central", "ZevenbergenThorne"),
                                               ("zevenbergen-thorne", "ZevenbergenThorne")])
def test_slope_and_aspect_equal_gdaldems(dem, tmp_path, kernel, algorithm):
    out = str(tmp_path / "normals.tif")
    subprocess.run([CLI, "-q", "--kernel", kernel, "--true-slopes", "--depth", "16", "--axes", "opengl",
                    "--edges", "clamp", dem, out], check=True)
    n = gdal.Open(out).ReadAsArray().astype(numpy.float64) * 2 / 65535 - 1  # (3, rows, columns)
    # OpenGL's axes: red east, green north, so (red, green) points down the slope.
    slope = numpy.degrees(numpy.arctan2(numpy.hypot(n[0], n[1]), n[2]))
    aspect = numpy.degrees(numpy.arctan2(n[0], n[1])) % 360

    their_slope = gdaldem("slope", dem, algorithm, str(tmp_path / "slope.tif"))
    their_aspect = gdaldem("aspect", dem, algorithm, str(tmp_path / "aspect.tif"))
    inside = (slice(1, -1), slice(1, -1))  # gdaldem leaves the edge pixels out
    assert numpy.abs(slope[inside] - their_slope[inside]).max() < 0.01
    steep = their_slope[inside] > 2
    assert steep.sum() > 1000
    difference = numpy.abs(aspect[inside] - their_aspect[inside])[steep]
    difference = numpy.minimum(difference, 360 - difference)
    assert difference.max() < 0.1
