"""quilvane.dask.convert_tiles: tiles cut from one raster in any way (exact joins, one-pixel overlaps,
uneven sizes) or one raster cut by tile_size give, tile by tile, the command line's normal map of the
whole raster with --edges clamp, cut the same way; a tile whose neighbour cannot be used fails naming it."""

import os

import numpy as np
import pytest

from conftest import terrain

gdal = pytest.importorskip("osgeo.gdal")
gdal.UseExceptions()
import quilvane  # noqa: E402
import quilvane.dask  # noqa: E402

ROWS, COLUMNS = 41, 53


def write_whole(path, heights, epsg, origin, step, nodata=None):
    kind = {np.dtype(np.uint16): gdal.GDT_UInt16, np.dtype(np.float32): gdal.GDT_Float32,
            np.dtype(np.int16): gdal.GDT_Int16}[heights.dtype]
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), heights.shape[1], heights.shape[0], 1, kind)
    dataset.SetGeoTransform((origin[0], step[0], 0, origin[1], 0, -step[1]))
    from osgeo import osr

    system = osr.SpatialReference()
    system.ImportFromEPSG(epsg)
    dataset.SetProjection(system.ExportToWkt())
    band = dataset.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(heights)
    dataset = None


def cut(whole, folder, row_cuts, column_cuts, overlap):
    """The whole raster cut at the given rows and columns, each tile reaching `overlap` pixels into
    its right and lower neighbours; returns the tiles' files."""
    paths = []
    rows = list(zip(row_cuts[:-1], row_cuts[1:]))
    columns = list(zip(column_cuts[:-1], column_cuts[1:]))
    for i, (y0, y1) in enumerate(rows):
        for j, (x0, x1) in enumerate(columns):
            y1 = min(y1 + overlap, ROWS)
            x1 = min(x1 + overlap, COLUMNS)
            path = os.path.join(folder, f"tile_{i}_{j}.tif")
            gdal.Translate(path, str(whole), srcWin=[x0, y0, x1 - x0, y1 - y0])
            paths.append(path)
    return paths


def pixels(path):
    dataset = gdal.Open(str(path))
    return dataset.ReadAsArray(), dataset.GetGeoTransform()


def window_of(whole_transform, transform, shape):
    x0 = round((transform[0] - whole_transform[0]) / whole_transform[1])
    y0 = round((transform[3] - whole_transform[3]) / whole_transform[5])
    return slice(y0, y0 + shape[-2]), slice(x0, x0 + shape[-1])


CASES = {
    "exact joins, uint16": dict(dtype=np.uint16, overlap=0, rows=[0, 10, 20, 30, ROWS], columns=[0, 13, 26, 40, COLUMNS],
                                options=dict(scale="0.5", axes="opengl", depth=16)),
    "one-pixel overlaps, float metres": dict(dtype=np.float32, overlap=1, rows=[0, 10, 20, 30, ROWS],
                                             columns=[0, 13, 26, 40, COLUMNS],
                                             options=dict(scale="10", pixel_size="auto", write="rgba", depth=16)),
    "uneven cuts and nodata": dict(dtype=np.int16, overlap=0, rows=[0, 3, 25, ROWS], columns=[0, 30, 31, COLUMNS],
                                   nodata=-32768, options=dict(axes="directx", write="rgba")),
    "geographic rows": dict(dtype=np.float32, overlap=1, rows=[0, 20, ROWS], columns=[0, 17, 34, COLUMNS], epsg=4326,
                            options=dict(scale="10", pixel_size="auto")),
    # Kernels that read all round: corners and both sides from the neighbours.
    "sobel over overlaps": dict(dtype=np.float32, overlap=1, rows=[0, 10, 20, 30, ROWS], columns=[0, 13, 26, 40, COLUMNS],
                                options=dict(kernel="sobel", true_slopes=True, axes="opengl", depth=16)),
    "sobel5, uneven cuts, nodata": dict(dtype=np.int16, overlap=0, rows=[0, 3, 25, ROWS], columns=[0, 30, 31, COLUMNS],
                                        nodata=-32768, options=dict(kernel="sobel5", write="rgba")),
}


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_tiles_equal_the_whole(tmp_path, cli, case):
    heights = terrain((ROWS, COLUMNS), case["dtype"], seed=3)
    if case["dtype"] == np.float32:
        heights = heights * 400
    nodata = case.get("nodata")
    if nodata is not None:
        heights[5:9, 28:33] = nodata
    epsg = case.get("epsg", 32633)
    origin, step = ((10.0, 60.0), (0.01, 0.01)) if epsg == 4326 else ((500000.0, 6000000.0), (30.0, 30.0))
    whole = tmp_path / "whole.tif"
    write_whole(whole, heights, epsg, origin, step, nodata)
    options = case["options"]
    arguments = [f"--{name.replace('_', '-')}={value}" for name, value in options.items()]
    cli(*arguments, "--edges", "clamp", whole, tmp_path / "whole_normal.tif")
    expected, whole_transform = pixels(tmp_path / "whole_normal.tif")

    (tmp_path / "tiles").mkdir()
    tiles = cut(whole, tmp_path / "tiles", case["rows"], case["columns"], case["overlap"])
    written = quilvane.dask.convert_tiles(tiles, tmp_path / "out", **options)
    assert len(written) == len(tiles) + 1 and written[-1].endswith("normals.vrt")
    for path in written[:-1]:
        got, transform = pixels(path)
        rows, columns = window_of(whole_transform, transform, got.shape)
        np.testing.assert_array_equal(got, expected[:, rows, columns], err_msg=path)
    joined, _ = pixels(written[-1])
    np.testing.assert_array_equal(joined, expected)

    # One raster cut into windows by tile_size: the same bytes.
    cut_up = quilvane.dask.convert_tiles(str(whole), tmp_path / "windows", tile_size=16, **options)
    assert len(cut_up) == 3 * 4 + 1
    joined, _ = pixels(cut_up[-1])
    np.testing.assert_array_equal(joined, expected)


def test_a_refused_neighbour_fails_the_tiles_next_to_it(tmp_path):
    heights = terrain((ROWS, COLUMNS), np.float32, seed=4)
    whole = tmp_path / "whole.tif"
    write_whole(whole, heights, 32633, (500000.0, 6000000.0), (30.0, 30.0))
    tiles = cut(whole, tmp_path, [0, 20, ROWS], [0, 26, COLUMNS], 0)
    # The lower right tile at another pixel size: refused, and the lower left one, whose last column
    # takes its first as neighbours, with it; the upper ones read nothing of it.
    gdal.Translate(tiles[3] + ".tmp.tif", tiles[3], xRes=15, yRes=15)
    os.replace(tiles[3] + ".tmp.tif", tiles[3])
    with pytest.raises(quilvane.Error) as raised:
        quilvane.dask.convert_tiles(tiles, tmp_path / "out")
    lines = str(raised.value).splitlines()
    assert lines == [
        "2 of 4 tiles failed (2 written):",
        f"{tiles[2]}: The neighbouring tile {tiles[3]} cannot be used: Height map has another coordinate system "
        f"or pixel size than the mosaic's first tile, {tiles[0]}",
        f"{tiles[3]}: Height map has another coordinate system or pixel size than the mosaic's first tile, {tiles[0]}",
    ]
    assert sorted(os.listdir(tmp_path / "out")) == ["normals.vrt", "tile_0_0_normal.tif", "tile_0_1_normal.tif"]


def test_a_damaged_neighbour_is_named(tmp_path):
    heights = terrain((ROWS, COLUMNS), np.uint16, seed=5)
    whole = tmp_path / "whole.tif"
    write_whole(whole, heights, 32633, (500000.0, 6000000.0), (30.0, 30.0))
    (tmp_path / "tiles").mkdir()
    tiles = cut(whole, tmp_path / "tiles", [0, 20, ROWS], [0, 26, COLUMNS], 0)
    # Recompressed, then its pixel data cut short: the header still reads.
    damaged = tiles[0]
    gdal.Translate(damaged + ".z.tif", damaged, creationOptions=["COMPRESS=DEFLATE"])
    data = open(damaged + ".z.tif", "rb").read()
    os.remove(damaged + ".z.tif")
    with open(damaged, "wb") as out:
        out.write(data[:len(data) * 2 // 3])
    with pytest.raises(quilvane.Error) as raised:
        quilvane.dask.convert_tiles(tiles, tmp_path / "out")
    lines = str(raised.value).splitlines()
    # The damaged tile fails reading its own pixels; the lower left one, which reads its last row,
    # names it once; the others do not read it.
    assert lines[0] == "2 of 4 tiles failed (2 written):", lines
    assert lines[1].startswith(f"{tiles[0]}: Cannot read the height map: ")
    assert lines[2].startswith(f"{tiles[2]}: The neighbouring tile {damaged} cannot be read: ")
    assert len(lines) == 3 and all(line.count("tile_0_0.tif") <= 2 for line in lines)


def test_mistakes_are_refused_before_the_work(tmp_path):
    heights = terrain((8, 8), np.uint16)
    whole = tmp_path / "whole.tif"
    write_whole(whole, heights, 32633, (500000.0, 6000000.0), (30.0, 30.0))
    with pytest.raises(ValueError, match="edges"):
        quilvane.dask.convert_tiles([str(whole)], tmp_path / "out", edges="wrap")
    with pytest.raises(ValueError, match="tile_size"):
        quilvane.dask.convert_tiles([str(whole)], tmp_path / "out", tile_size=0)
    with pytest.raises(quilvane.Error):
        quilvane.dask.convert_tiles([str(whole)], tmp_path / "out", scale="x")
    assert not (tmp_path / "out").exists()


def test_windows_on_distributed_workers_equal_the_whole(tmp_path, cli):
    """On distributed workers each thread keeps its last window's buffers for the next window of the
    same shape, and sizes GDAL's block cache: windows converted one after another, then again with
    other options (another output type, a halo all round, missing heights), must still be the
    command line's bytes, window by window."""
    distributed = pytest.importorskip("distributed")
    rows, columns = 70, 90
    heights = terrain((rows, columns), np.float32, seed=6) * 400
    heights[30:34, 40:47] = -9999
    whole = tmp_path / "whole.tif"
    write_whole(whole, heights, 32633, (500000.0, 6000000.0), (30.0, 30.0), nodata=-9999)
    runs = [dict(scale="0.5"), dict(kernel="sobel5", write="rgba", depth=16, axes="opengl")]
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=None):
        for number, options in enumerate(runs):
            arguments = [f"--{name.replace('_', '-')}={value}" for name, value in options.items()]
            cli(*arguments, "--edges", "clamp", whole, tmp_path / f"whole_{number}.tif")
            expected, whole_transform = pixels(tmp_path / f"whole_{number}.tif")
            written = quilvane.dask.convert_tiles(str(whole), tmp_path / f"windows_{number}", tile_size=16, **options)
            assert len(written) == 5 * 6 + 1
            for path in written[:-1]:
                got, transform = pixels(path)
                window = window_of(whole_transform, transform, got.shape)
                np.testing.assert_array_equal(got, expected[(slice(None),) + window], err_msg=path)
                info = gdal.Info(path, format="json")
                assert info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "DEFLATE", path
                assert info["bands"][0]["block"] == [512, 512], path
                assert "32633" in info["coordinateSystem"]["wkt"], path


def test_the_tile_writer_refuses_what_it_cannot_write(tmp_path):
    """The module's writer of a tile (the command line's TIFF encoder) refuses a wrong array or
    georeferencing with a clear error, and leaves no file behind."""
    from quilvane import _quilvane

    if not _quilvane.writes_geotiff():
        pytest.skip("this build writes no TIFF")
    from osgeo import osr

    from quilvane._tiles import _georeferencing

    system = osr.SpatialReference()
    system.ImportFromEPSG(32633)
    geo = _georeferencing(gdal, (500000.0, 30.0, 0.0, 6000000.0, 0.0, -30.0), system.ExportToWkt(), 2, 3)
    good = np.zeros((5, 7, 3), np.uint8)
    cases = [
        (np.zeros((5, 7), np.uint8), geo, ValueError, "rows, columns, 3 or 4"),
        (np.zeros((5, 7, 2), np.uint8), geo, ValueError, "rows, columns, 3 or 4"),
        (np.zeros((5, 7, 3), np.float32), geo, TypeError, "uint8 or uint16"),
        (np.zeros((5, 14, 3), np.uint8)[:, ::2], geo, ValueError, "C-contiguous"),
        (np.zeros((0, 7, 3), np.uint8), geo, ValueError, "a pixel"),
        (good, b"not a tiff", ValueError, "GeoTIFF"),
    ]
    for normals, georeferencing, error, words in cases:
        with pytest.raises(error, match=words):
            _quilvane.write_geotiff(tmp_path / "tile.tif", normals, georeferencing)
    with pytest.raises(quilvane.FileError):
        _quilvane.write_geotiff(tmp_path / "missing" / "tile.tif", good, geo)
    assert os.listdir(tmp_path) == []
    # And what it writes: the pixels, at the place the tags say, tiled and compressed.
    normals = np.arange(5 * 7 * 4, dtype=np.uint16).reshape(5, 7, 4)
    _quilvane.write_geotiff(tmp_path / "tile.tif", normals, geo, 6)
    dataset = gdal.Open(str(tmp_path / "tile.tif"))
    np.testing.assert_array_equal(dataset.ReadAsArray(), normals.transpose(2, 0, 1))
    assert dataset.GetGeoTransform() == (500060.0, 30.0, 0.0, 5999910.0, 0.0, -30.0)
    assert dataset.GetRasterBand(4).GetColorInterpretation() == gdal.GCI_AlphaBand
    assert dataset.GetRasterBand(1).GetBlockSize() == [512, 512]
