"""The terrain options of the command line on rasters GDAL makes: nodata,
pixel sizes from the georeferencing, the georeferencing kept, and mosaics of
tiles that join as the whole raster does."""
import glob
import os
import subprocess
import sys

import numpy
import pytest
from osgeo import gdal

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import make_terrain_fixtures as fixtures  # noqa: E402

gdal.UseExceptions()
CLI = os.environ.get("QUILVANE_CLI", "quilvane")


def run(*args, expect=0):
    result = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)
    assert result.returncode == expect, result.stderr
    return result


def pixels(path):
    """The bands of a normal map, (bands, rows, columns)."""
    return gdal.Open(str(path)).ReadAsArray()


@pytest.fixture(scope="module")
def rasters(tmp_path_factory):
    outdir = str(tmp_path_factory.mktemp("terrain"))
    return {
        "projected": fixtures.projected_float32(outdir),
        "geographic": fixtures.geographic_float32(outdir),
        "whole": fixtures.mosaic_source(outdir),
        "outdir": outdir,
    }


def test_missing_pixels_are_flat_and_transparent_and_their_neighbours_are_not_walls(rasters, tmp_path):
    out = tmp_path / "n.tif"
    run("--edges", "clamp", "--write", "rgba", "--true-slopes", rasters["projected"], out)
    normals = pixels(out)
    hole = fixtures.NODATA_HOLE
    assert (normals[0][hole] == 128).all() and (normals[1][hole] == 128).all()
    assert (normals[2][hole] == 255).all() and (normals[3][hole] == 0).all()
    # Around the hole the surface is gentle (slopes below 1 in 4): no pixel
    # leans further than that, as one facing a -9999 m wall would.
    ring = normals[2][9:21, 19:31]
    assert ring.min() > 200
    # Read as heights, the same file has walls all around the hole.
    walls = tmp_path / "walls.tif"
    run("--edges", "clamp", "--nodata", "none", "--true-slopes", rasters["projected"], walls)
    # (A wall leans its normal over: blue near 128, where the hole's own
    # inside and the gentle slopes around it stay near 255.)
    assert (pixels(walls)[2][9:21, 19:31] < 140).sum() >= 30


def test_normal_map_keeps_the_georeferencing_and_marks_missing_pixels_in_alpha(rasters, tmp_path):
    for name in ("projected", "geographic"):
        out = tmp_path / (name + ".tif")
        run("--write", "rgba", "--pixel-size", "auto", "--scale", "10", rasters[name], out)
        source, normal = gdal.Open(rasters[name]), gdal.Open(str(out))
        assert normal.GetGeoTransform() == source.GetGeoTransform()
        assert normal.GetSpatialRef().IsSame(source.GetSpatialRef())
        assert normal.GetRasterBand(4).GetColorInterpretation() == gdal.GCI_AlphaBand


def test_true_slopes_is_scale_10_with_the_files_pixel_size(rasters, tmp_path):
    run("--true-slopes", rasters["geographic"], tmp_path / "a.tif")
    run("--scale", "10", "--pixel-size", "auto", rasters["geographic"], tmp_path / "b.tif")
    assert numpy.array_equal(pixels(tmp_path / "a.tif"), pixels(tmp_path / "b.tif"))
    # 30 m pixels given by hand are the projected raster's own.
    run("--scale", "10", "--pixel-size", "30", rasters["projected"], tmp_path / "c.tif")
    run("--true-slopes", rasters["projected"], tmp_path / "d.tif")
    assert numpy.array_equal(pixels(tmp_path / "c.tif"), pixels(tmp_path / "d.tif"))


def test_pixel_size_auto_needs_georeferencing(tmp_path):
    gdal.GetDriverByName("BMP").Create(str(tmp_path / "plain.bmp"), 4, 4, 1, gdal.GDT_Byte).FlushCache()
    result = run("--read", "byte", "--pixel-size", "auto", tmp_path / "plain.bmp", tmp_path / "n.png", expect=1)
    assert "no georeferencing" in result.stderr


def test_the_one_file_form_refuses_a_mosaic_and_a_mosaic_converts_every_tile(rasters, tmp_path):
    result = run("--edges", "mosaic", rasters["whole"], tmp_path / "n.tif", expect=2)
    assert "batch" in result.stderr
    result = run("--edges", "mosaic", "--no-overwrite", rasters["whole"], rasters["projected"], expect=2)
    assert "--no-overwrite" in result.stderr


def cut(source, folder, across, down, tiled):
    """Tiles of `source` as gdal_translate cuts them; their windows."""
    dataset = gdal.Open(source)
    width, height = dataset.RasterXSize, dataset.RasterYSize
    os.makedirs(folder, exist_ok=True)
    xs = [width * i // across for i in range(across + 1)]
    ys = [height * j // down for j in range(down + 1)]
    options = ["-co", "TILED=YES", "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16"] if tiled else []
    windows = {}
    for j in range(down):
        for i in range(across):
            name = os.path.join(folder, "t%d_%d.tif" % (j, i))
            window = (xs[i], ys[j], xs[i + 1] - xs[i], ys[j + 1] - ys[j])
            subprocess.run(["gdal_translate", "-q", "-srcwin", *map(str, window), *options, source, name], check=True)
            windows["t%d_%d_n.tif" % (j, i)] = window
    return windows


@pytest.mark.parametrize(
    "raster, options, tiled",
    [
        ("whole", ["--axes", "opengl"], False),
        ("whole", ["--write", "rgba", "--depth", "16"], True),
        # Latitudes of every tile's rows are the whole's; the hole crosses
        # the cuts.
        ("geographic", ["--true-slopes", "--write", "rgba"], False),
        ("projected", ["--true-slopes", "--axes", "directx"], True),
        # Kernels read every side and the corners: the ring comes from the
        # neighbours all round, the nodata hole included.
        ("geographic", ["--true-slopes", "--kernel", "sobel5", "--write", "rgba"], False),
        ("projected", ["--kernel", "scharr", "--depth", "16"], True),
    ],
)
def test_mosaic_tiles_join_as_the_whole_converted_with_clamp(rasters, tmp_path, raster, options, tiled):
    windows = cut(rasters[raster], str(tmp_path / "tiles"), 3, 2, tiled)
    run(*options, "--edges", "clamp", rasters[raster], tmp_path / "whole_n.tif")
    run(*options, "--edges", "mosaic", "-q", "-o", tmp_path / "out", "-p", "NAME_n.tif",
        *sorted(glob.glob(str(tmp_path / "tiles" / "*.tif"))))
    whole = pixels(tmp_path / "whole_n.tif")
    for name, (x, y, w, h) in windows.items():
        assert numpy.array_equal(pixels(tmp_path / "out" / name), whole[:, y:y + h, x:x + w]), name


def test_tiles_converted_alone_disagree_at_the_seams(rasters, tmp_path):
    windows = cut(rasters["whole"], str(tmp_path / "tiles"), 2, 1, False)
    run("--edges", "clamp", rasters["whole"], tmp_path / "whole_n.tif")
    run("--edges", "clamp", "-q", "-o", tmp_path / "out", "-p", "NAME_n.tif", *glob.glob(str(tmp_path / "tiles/*.tif")))
    whole = pixels(tmp_path / "whole_n.tif")
    x, y, w, h = windows["t0_0_n.tif"]
    assert not numpy.array_equal(pixels(tmp_path / "out" / "t0_0_n.tif"), whole[:, y:y + h, x:x + w])


def test_a_damaged_tile_fails_the_tiles_that_need_it_naming_it(rasters, tmp_path):
    cut(rasters["whole"], str(tmp_path / "tiles"), 2, 2, False)
    damaged = tmp_path / "tiles" / "t1_1.tif"
    with open(damaged, "r+b") as f:
        f.truncate(os.path.getsize(damaged) * 2 // 3)  # the header stays, the last rows go
    result = run("--edges", "mosaic", "-o", tmp_path / "out", "-p", "NAME_n.tif",
                 *sorted(glob.glob(str(tmp_path / "tiles/*.tif"))), expect=1)
    # t1_1 fails, and t1_0 left of it, which needs its first column, fails
    # naming it; the tiles above take nothing from them.
    failures = [line for line in result.stderr.splitlines() if line.strip()]
    assert len(failures) == 2, result.stderr
    assert any(line.startswith(str(tmp_path / "tiles" / "t1_0.tif")) and "neighbouring tile" in line
               and "t1_1.tif" in line for line in failures)
    for converted in ("t0_0_n.tif", "t0_1_n.tif"):
        assert os.path.exists(tmp_path / "out" / converted)
    assert not os.path.exists(tmp_path / "out" / "t1_0_n.tif")


def test_tiles_of_another_grid_are_refused(rasters, tmp_path):
    cut(rasters["whole"], str(tmp_path / "tiles"), 2, 1, False)
    # The same heights half a pixel off the grid.
    shifted = str(tmp_path / "tiles" / "t0_1.tif")
    dataset = gdal.Open(shifted, gdal.GA_Update)
    gt = list(dataset.GetGeoTransform())
    gt[0] += 5
    dataset.SetGeoTransform(gt)
    dataset = None
    result = run("--edges", "mosaic", "-o", tmp_path / "out", *glob.glob(str(tmp_path / "tiles/*.tif")), expect=1)
    assert "grid" in result.stderr


def cut_at(source, folder, xs, ys, overlap):
    """Tiles of `source` cut at columns `xs` and rows `ys`, each reaching `overlap` pixels into its right
    and lower neighbours (as the common 1° elevation tiles share their edges); their windows."""
    dataset = gdal.Open(source)
    width, height = dataset.RasterXSize, dataset.RasterYSize
    os.makedirs(folder, exist_ok=True)
    windows = {}
    for j, (y0, y1) in enumerate(zip(ys[:-1], ys[1:])):
        for i, (x0, x1) in enumerate(zip(xs[:-1], xs[1:])):
            window = (x0, y0, min(x1 + overlap, width) - x0, min(y1 + overlap, height) - y0)
            name = os.path.join(folder, "t%d_%d.tif" % (j, i))
            gdal.Translate(name, source, srcWin=list(window))
            windows["t%d_%d_n.tif" % (j, i)] = window
    return windows


@pytest.mark.parametrize(
    "cuts",
    [
        # A 3 × 4 grid overlapping by a pixel.
        dict(xs=[0, 10, 20, 30, 40], ys=[0, 8, 16, 24], overlap=1),
        # Uneven cuts: tiles meet their neighbours only in part, one row and one column are a pixel thin.
        dict(xs=[0, 7, 8, 40], ys=[0, 23, 24], overlap=0),
    ],
    ids=["one-pixel overlaps", "uneven cuts"],
)
@pytest.mark.parametrize("kernel", ["forward", "sobel", "sobel5"])
def test_mosaic_tiles_join_whatever_the_cut(rasters, tmp_path, cuts, kernel):
    source = rasters["whole"]
    dataset = gdal.Open(source)
    xs = [x for x in cuts["xs"] if x < dataset.RasterXSize] + [dataset.RasterXSize]
    ys = [y for y in cuts["ys"] if y < dataset.RasterYSize] + [dataset.RasterYSize]
    windows = cut_at(source, str(tmp_path / "tiles"), xs, ys, cuts["overlap"])
    run("--edges", "clamp", "--axes", "opengl", "--kernel", kernel, source, tmp_path / "whole_n.tif")
    result = run("--edges", "mosaic", "--axes", "opengl", "--kernel", kernel, "-o", tmp_path / "out", "-p", "NAME_n.tif",
                 *sorted(glob.glob(str(tmp_path / "tiles" / "*.tif"))))
    assert "%d converted, 0 failed" % len(windows) in result.stdout + result.stderr
    whole = pixels(tmp_path / "whole_n.tif")
    differ = [name for name, (x, y, w, h) in windows.items()
              if not numpy.array_equal(pixels(tmp_path / "out" / name), whole[:, y:y + h, x:x + w])]
    assert differ == []


def test_a_refused_neighbour_fails_the_tile_that_takes_its_pixels(rasters, tmp_path):
    windows = cut(rasters["whole"], str(tmp_path / "tiles"), 2, 2, False)
    # The lower right tile at half the pixel size: refused while placing; the lower left one takes
    # its first column and fails naming it; the tiles above take nothing from it.
    refused = str(tmp_path / "tiles" / "t1_1.tif")
    gdal.Translate(refused + ".tmp.tif", refused, xRes=gdal.Open(refused).GetGeoTransform()[1] / 2,
                   yRes=-gdal.Open(refused).GetGeoTransform()[5] / 2)
    os.replace(refused + ".tmp.tif", refused)
    result = run("--edges", "mosaic", "-o", tmp_path / "out", "-p", "NAME_n.tif",
                 *sorted(glob.glob(str(tmp_path / "tiles/*.tif"))), expect=1)
    failures = [line for line in result.stderr.splitlines() if line.strip()]
    assert len(failures) == 2, result.stderr
    left = [line for line in failures if line.startswith(str(tmp_path / "tiles" / "t1_0.tif"))]
    assert len(left) == 1 and "The neighbouring tile " + refused + " cannot be used: " in left[0]
    assert "2 converted, 2 failed" in result.stdout + result.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["t0_0_n.tif", "t0_1_n.tif"]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no named pipes")
def test_a_pipe_among_the_tiles_is_refused_without_waiting(rasters, tmp_path):
    cut(rasters["whole"], str(tmp_path / "tiles"), 2, 1, False)
    os.mkfifo(tmp_path / "tiles" / "t9_9.tif")
    result = subprocess.run([CLI, "--edges", "mosaic", "-o", str(tmp_path / "out"),
                             *sorted(glob.glob(str(tmp_path / "tiles/*.tif")))],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1, result.stderr
    assert "not a regular file" in result.stderr
    assert "2 converted, 1 failed" in result.stdout + result.stderr


def test_one_damaged_tile_of_a_large_grid_fails_only_its_takers_once(tmp_path):
    # 12 × 12 tiles of 4 × 4 pixels.
    heights = numpy.arange(48 * 48, dtype=numpy.float32).reshape(48, 48) % 97
    whole = str(tmp_path / "whole.tif")
    out = gdal.GetDriverByName("GTiff").Create(whole, 48, 48, 1, gdal.GDT_Float32)
    out.SetGeoTransform((500000, 30, 0, 6000000, 0, -30))
    out.SetProjection('PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,'
                      '298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION['
                      '"Transverse_Mercator"],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],'
                      'PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1]]')
    out.GetRasterBand(1).WriteArray(heights)
    out = None
    cut_at(whole, str(tmp_path / "tiles"), list(range(0, 49, 4)), list(range(0, 49, 4)), 0)
    # The tile in the middle compressed, then its pixel data overwritten: its header still reads.
    damaged = str(tmp_path / "tiles" / "t6_6.tif")
    gdal.Translate(damaged + ".z.tif", damaged, creationOptions=["COMPRESS=DEFLATE"])
    os.replace(damaged + ".z.tif", damaged)
    dataset = gdal.Open(damaged)
    offset = int(dataset.GetRasterBand(1).GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF"))
    dataset = None
    with open(damaged, "r+b") as f:
        f.seek(offset)
        f.write(b"\xff" * 16)
    result = run("--edges", "mosaic", "-o", tmp_path / "out", *glob.glob(str(tmp_path / "tiles/*.tif")), expect=1)
    failures = [line for line in result.stderr.splitlines() if line.strip()]
    # The tile itself, the one left of it (its first column) and the one below it (its last row).
    takers = [line for line in failures if "The neighbouring tile " + damaged in line]
    assert len(takers) == 2 and len(failures) == 3, result.stderr
    assert all(line.count("t6_6.tif") == 1 for line in takers)
    assert "141 converted, 3 failed" in result.stdout + result.stderr
