"""quilvane.dask.normal_map: block by block, byte for byte the normal map of the whole."""

import dask
import dask.array as da
import numpy as np
import pytest

import quilvane
import quilvane.dask
from conftest import read_raster, terrain, write_raster

SHAPE = (83, 101)
# Uneven blocks, a block one pixel wide and one one pixel high among them.
CHUNKS = ((30, 1, 40, 12), (1, 50, 37, 13))


@pytest.fixture(autouse=True)
def synchronous():
    """One thread, so that a failure shows where it happened."""
    with dask.config.set(scheduler="synchronous"):
        yield


def with_missing(heights, value):
    """The heights with some pixels missing: a few alone, a block's whole edge row and column."""
    heights = heights.copy()
    heights[[0, 5, 30, 31, 82], [0, 7, 50, 100, 1]] = value
    heights[29, :] = value
    heights[:, 51] = value
    return heights


CASES = [
    # heights' type, edges, nodata, further options
    ("uint16", "wrap", None, {}),
    ("uint16", "clamp", None, {"axes": "opengl", "write": "rgba"}),
    ("uint8", "wrap", None, {"axes": "directx", "depth": 16}),
    ("uint16", "wrap", 0, {"write": "rgba"}),
    ("uint16", "clamp", 0, {"axes": "directx"}),
    ("int16", "clamp", -32768, {"scale": 100}),
    ("float32", "wrap", float("nan"), {"depth": 16, "write": "rgba"}),
    ("float32", "clamp", -9999.0, {"axes": "opengl"}),
    # The kernels that read all round, through halos (chunks of one row or column merged first).
    ("uint16", "wrap", None, {"kernel": "sobel", "axes": "opengl"}),
    ("uint8", "clamp", None, {"kernel": "central", "depth": 16}),
    ("uint16", "clamp", 0, {"kernel": "sobel5", "write": "rgba"}),
    ("int16", "wrap", -32768, {"kernel": "prewitt", "scale": 100}),
    ("float32", "clamp", float("nan"), {"kernel": "scharr", "axes": "directx", "depth": 16}),
    ("float32", "wrap", -9999.0, {"kernel": "sobel5"}),
]


@pytest.mark.parametrize("dtype,edges,nodata,options", CASES)
def test_blocks_give_the_whole_normal_map(dtype, edges, nodata, options):
    heights = terrain(SHAPE, dtype)
    if dtype == "int16":
        heights //= 256
    if nodata is not None:
        heights = with_missing(heights, nodata)
    expected = quilvane.normal_map(heights, edges=edges, nodata=nodata, **options)

    got = quilvane.dask.normal_map(da.from_array(heights, chunks=CHUNKS), edges=edges, nodata=nodata, **options)

    if options.get("kernel", "forward") == "forward":
        assert got.chunks == CHUNKS + ((expected.shape[2],),)
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got.compute(), expected)


@pytest.mark.parametrize("edges", ["wrap", "clamp"])
def test_spacing_by_row_counts_the_rows_of_the_whole(edges):
    heights = terrain(SHAPE, np.float32)

    def spacing(row):  # a geographic raster's columns narrow toward the pole
        return (30.0 * np.cos(np.radians(row * 0.5)) + 1.0, 30.0)

    expected = quilvane.normal_map(heights, edges=edges, scale=0.01, pixel_size=spacing)
    got = quilvane.dask.normal_map(da.from_array(heights, chunks=CHUNKS), edges=edges, scale=0.01,
                                   pixel_size=spacing)
    np.testing.assert_array_equal(got.compute(), expected)


def test_channels_of_colour_pixels():
    pixels = np.stack([terrain(SHAPE, np.uint8, seed) for seed in range(4)], axis=2)
    got = quilvane.dask.normal_map(da.from_array(pixels, chunks=CHUNKS + ((2, 2),)), channel="alpha")
    np.testing.assert_array_equal(got.compute(), quilvane.normal_map(pixels, channel="alpha"))


@pytest.mark.parametrize("options,kind", [
    ({"axes": "up"}, ValueError),
    ({"scale": "x"}, quilvane.Error),
    ({"pixel_size": -1}, ValueError),
    ({"channel": "alpha"}, quilvane.Error),
])
def test_mistakes_fail_when_the_graph_is_made(options, kind):
    with pytest.raises(kind):
        quilvane.dask.normal_map(da.zeros((10, 10), dtype=np.uint8, chunks=5), **options)


def test_other_types_fail_when_the_graph_is_made():
    with pytest.raises(TypeError, match="float64"):
        quilvane.dask.normal_map(da.zeros((10, 10), chunks=5))


def test_a_failing_block_raises_the_command_lines_message():
    heights = da.from_array(np.array([[0, 3e38] * 4, [0, -3e38] * 4] * 4, np.float32), chunks=4)
    with pytest.raises(quilvane.Error, match="Floating point overflow"):
        quilvane.dask.normal_map(heights).compute()


@pytest.fixture
def geotiff(tmp_path):
    """A tiled GeoTIFF of UTM metres with missing heights, its heights and nodata."""
    from rasterio.crs import CRS
    from rasterio.transform import from_origin

    heights = with_missing(terrain(SHAPE, np.uint16), 65535)
    path = write_raster(tmp_path / "dem.tif", heights, crs=CRS.from_epsg(32633),
                        transform=from_origin(500000, 4600000, 30, 30), nodata=65535, tiled=True,
                        blockxsize=32, blockysize=32)
    return path, heights


def test_a_data_array_keeps_its_coordinates_and_crs(geotiff, tmp_path):
    import rioxarray

    path, heights = geotiff
    dem = rioxarray.open_rasterio(path, chunks=(1, 32, 48))

    normals = quilvane.dask.normal_map(dem, write="rgba", edges="clamp")

    # Bands first, the band coordinate as rioxarray names and numbers it.
    assert normals.dims == dem.dims == ("band", "y", "x")
    assert list(normals.band.values) == [1, 2, 3, 4]
    assert normals.data.chunks == ((4,),) + dem.data.chunks[1:]
    assert normals.rio.crs == dem.rio.crs
    np.testing.assert_array_equal(normals.x, dem.x)
    np.testing.assert_array_equal(normals.y, dem.y)
    assert normals.rio.transform() == dem.rio.transform()
    # The file's own nodata, as the command line takes it.
    expected = quilvane.normal_map(heights, write="rgba", edges="clamp", nodata=65535)
    np.testing.assert_array_equal(normals.values, np.moveaxis(expected, 2, 0))

    # Written as it comes, and read back as it was.
    out = tmp_path / "normals.tif"
    normals.rio.to_raster(out, tiled=True)
    written = rioxarray.open_rasterio(out)
    assert written.dims == normals.dims
    assert list(written.band.values) == [1, 2, 3, 4]
    assert written.rio.crs == dem.rio.crs
    assert written.rio.transform() == dem.rio.transform()
    np.testing.assert_array_equal(read_raster(out), expected)
    np.testing.assert_array_equal(written.values, normals.values)


def test_a_data_array_gives_the_command_lines_normal_map_of_its_file(cli, geotiff, tmp_path):
    import rioxarray

    path, _ = geotiff
    cli("--edges", "clamp", "--scale", "0.5", path, tmp_path / "cli.tif")
    normals = quilvane.dask.normal_map(rioxarray.open_rasterio(path, chunks=(1, 40, 40)), edges="clamp",
                                       scale="0.5")
    np.testing.assert_array_equal(np.moveaxis(normals.values, 0, 2), read_raster(tmp_path / "cli.tif"))


def test_nodata_none_ignores_the_files_missing_value(geotiff):
    import rioxarray

    path, heights = geotiff
    normals = quilvane.dask.normal_map(rioxarray.open_rasterio(path, chunks=(1, 40, 40)), nodata="none")
    np.testing.assert_array_equal(np.moveaxis(normals.values, 0, 2), quilvane.normal_map(heights))


def test_two_conversions_in_one_graph_keep_their_own_blocks():
    heights = da.from_array(terrain(SHAPE, np.uint16), chunks=CHUNKS)
    wrapped = quilvane.dask.normal_map(heights)
    clamped = quilvane.dask.normal_map(heights, edges="clamp")
    both = dask.compute(wrapped, clamped)
    np.testing.assert_array_equal(both[0], quilvane.normal_map(heights.compute()))
    np.testing.assert_array_equal(both[1], quilvane.normal_map(heights.compute(), edges="clamp"))


@pytest.mark.parametrize("epsg,origin,step", [(4326, (10.0, 70.0), 0.05), (32633, (500000, 4600000), 30)])
def test_pixel_size_auto_as_the_command_line_takes_it_from_the_file(cli, tmp_path, epsg, origin, step):
    """Each row's ground distances on a geographic raster (the columns narrowing toward the pole), the
    steps on a projected one."""
    import rioxarray
    from rasterio.crs import CRS
    from rasterio.transform import from_origin

    heights = terrain(SHAPE, np.float32) * 500
    path = write_raster(tmp_path / "dem.tif", heights, crs=CRS.from_epsg(epsg),
                        transform=from_origin(*origin, step, step))
    cli("--pixel-size", "auto", "--scale", "10", "--edges", "clamp", path, tmp_path / "cli.tif")
    normals = quilvane.dask.normal_map(rioxarray.open_rasterio(path, chunks=(1, 30, 40)), pixel_size="auto",
                                       scale="10", edges="clamp")
    np.testing.assert_array_equal(np.moveaxis(normals.values, 0, 2), read_raster(tmp_path / "cli.tif"))
    flat = quilvane.normal_map(heights, scale="10", edges="clamp")
    assert not np.array_equal(np.moveaxis(normals.values, 0, 2), flat)
    # true_slopes is --true-slopes: scale 10 and the pixel size from the georeferencing.
    slopes = quilvane.dask.normal_map(rioxarray.open_rasterio(path, chunks=(1, 30, 40)), true_slopes=True,
                                      edges="clamp")
    np.testing.assert_array_equal(slopes.values, normals.values)


def test_pixel_size_auto_needs_a_georeferenced_data_array():
    import xarray

    for options in ({"pixel_size": "auto"}, {"true_slopes": True}):
        with pytest.raises(ValueError, match="needs a DataArray"):
            quilvane.dask.normal_map(da.zeros((10, 10), dtype=np.uint8, chunks=5), **options)

    plain = xarray.DataArray(da.zeros((10, 10), dtype=np.uint8, chunks=5), dims=("y", "x"))
    with pytest.raises(ValueError, match="pixel_size='auto' needs the DataArray's CRS"):
        quilvane.dask.normal_map(plain, pixel_size="auto")


# Whole-raster places of heights that are not finite: inside a block, on a
# block's last row (the next block row's row above), on a block's first
# column (the column right of the block to its left), and on the raster's
# last row and first column, which under wrap are the top blocks' row above
# and the right blocks' column right.
@pytest.mark.parametrize("row,column", [(25, 33), (29, 5), (3, 51), (82, 7), (40, 0)])
@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
def test_heights_that_are_not_finite_are_named_by_the_whole_rasters_column_and_row(row, column, value):
    heights = terrain(SHAPE, np.float32)
    heights[row, column] = value
    with pytest.raises(quilvane.Error) as whole:
        quilvane.normal_map(heights)
    assert f"at column {column}, row {row} " in str(whole.value)
    # Every block that reads the height, computed alone: the one that holds
    # it, and those that take it as their row above or column right.
    normals = quilvane.dask.normal_map(da.from_array(heights, chunks=CHUNKS))
    messages = []
    for i in range(len(CHUNKS[0])):
        for j in range(len(CHUNKS[1])):
            try:
                normals.blocks[i, j].compute()
            except quilvane.Error as error:
                messages.append(str(error))
    assert messages and set(messages) == {str(whole.value)}


@pytest.mark.parametrize("shape,options", [((0, 5), {}), ((5, 0), {"write": "rgba", "depth": 16}),
                                           ((0, 0, 3), {"channel": "red"})])
def test_empty_arrays_give_what_normal_map_gives(shape, options):
    heights = np.zeros(shape, np.uint16)
    normals = quilvane.dask.normal_map(da.from_array(heights, chunks=2), **options).compute()
    expected = quilvane.normal_map(heights, **options)
    assert normals.shape == expected.shape and normals.dtype == expected.dtype


def test_max_memory_bounds_each_block_when_the_graph_is_made():
    heights = da.from_array(terrain(SHAPE, np.uint16), chunks=CHUNKS)
    # The largest block, 40 × 50: 2 bytes of heights and 3 of normals a pixel,
    # and its row above and column right.
    need = 40 * 50 * (2 + 3) + (40 + 50) * 2
    with pytest.raises(quilvane.Error, match="^Each block needs 10 KiB to convert; the limit is 9.9 KiB: max_memory.$"):
        quilvane.dask.normal_map(heights, max_memory=need - 1)
    with pytest.raises(quilvane.Error, match="^Each block needs 10 KiB to convert; the limit is 4 KiB: max_memory.$"):
        quilvane.dask.normal_map(heights, max_memory="4K")
    whole = quilvane.normal_map(heights.compute())
    for enough in (need, "1M", "none", 0):
        np.testing.assert_array_equal(quilvane.dask.normal_map(heights, max_memory=enough).compute(), whole)


@pytest.mark.parametrize("options,kind,words", [
    ({"axes": None}, ValueError, "axes must be 'rows', 'opengl' or 'directx', not None"),
    ({"edges": 1}, ValueError, "edges must be 'wrap' or 'clamp', not 1"),
    ({"max_memory": "a lot"}, ValueError, "max_memory must be"),
    ({"max_memory": [1]}, TypeError, "max_memory must be"),
])
def test_mistakes_are_one_line_python_errors(options, kind, words):
    with pytest.raises(kind) as refused:
        quilvane.dask.normal_map(da.zeros((10, 10), dtype=np.uint8, chunks=5), **options)
    assert str(refused.value) == words or str(refused.value).startswith(words)
    assert "\n" not in str(refused.value)


def geographic(heights, crs, top, step=0.5, nodata=None):
    """A DataArray of heights on a grid of `step` degrees from latitude `top` down, chunked."""
    import rioxarray  # noqa: F401
    import xarray
    from rasterio.transform import from_origin

    rows, columns = heights.shape
    array = xarray.DataArray(da.from_array(heights, chunks=(30, 40)), dims=("y", "x"),
                             coords={"y": top - (np.arange(rows) + 0.5) * step,
                                     "x": 10 + (np.arange(columns) + 0.5) * step})
    array = array.rio.write_crs(crs).rio.write_transform(from_origin(10, top, step, step))
    if nodata is not None:
        array = array.rio.write_nodata(nodata)
    return array


# The centre of the first row past a pole: 0.25° beyond it for a grid whose
# edge row starts there, and far beyond for metres taken for degrees.
@pytest.mark.parametrize("top,step,latitude", [(90.5, 0.5, "90.25"), (-60.0, 0.5, "-90.25"),
                                               (4600000.0, 30.0, "4599985")])
def test_a_latitude_outside_the_earth_is_refused_when_the_graph_is_made(top, step, latitude):
    heights = terrain(SHAPE, np.float32) * 500
    with pytest.raises(quilvane.Error) as refused:
        quilvane.dask.normal_map(geographic(heights, "EPSG:4326", top, step), pixel_size="auto")
    assert str(refused.value) == (f"Height map has a row at latitude {latitude}\u00b0, outside \u221290\u00b0 to "
                                  "90\u00b0: its georeferencing is not geographic degrees.")


def sphere_rows(top, step, radius):
    """pixel_size(row) on a sphere: X = R cos φ Δλ, Y = R Δφ, computed as the core computes them."""
    def distances(row):
        phi = (top + (row + 0.5) * -step) * (np.pi / 180)
        return (radius * np.cos(phi) * step * (np.pi / 180), radius * step * (np.pi / 180))
    return distances


@pytest.mark.parametrize("crs", ["+proj=longlat +R=6371000 +no_defs", "+proj=longlat +a=6371000 +b=6371000 +no_defs"])
def test_a_sphere_is_a_sphere(crs):
    heights = terrain(SHAPE, np.float32) * 5000
    normals = np.moveaxis(quilvane.dask.normal_map(geographic(heights, crs, 60.0), pixel_size="auto", scale=10).values,
                          0, 2)
    np.testing.assert_array_equal(normals, quilvane.normal_map(heights, pixel_size=sphere_rows(60.0, 0.5, 6371000),
                                                               scale=10))


# ±inf nodata (as GDAL writes -inf): the pixels that hold it are missing, as
# NaN ones are with nodata=nan, in the block API as in files.
@pytest.mark.parametrize("infinity", [-np.inf, np.inf])
def test_infinite_nodata_marks_missing_heights(infinity):
    heights = with_missing(terrain(SHAPE, np.float32), np.nan)
    expected = quilvane.normal_map(heights, nodata=np.nan, write="rgba")
    heights[np.isnan(heights)] = infinity
    np.testing.assert_array_equal(quilvane.normal_map(heights, nodata=infinity, write="rgba"), expected)
    blocks = da.from_array(heights, chunks=CHUNKS)
    np.testing.assert_array_equal(quilvane.dask.normal_map(blocks, nodata=infinity, write="rgba").compute(), expected)
    # A DataArray's own missing value, as rioxarray and netCDF name it.
    from_attribute = geographic(heights, "EPSG:4326", 60.0)
    from_attribute.attrs["_FillValue"] = infinity
    for array in (geographic(heights, "EPSG:4326", 60.0, nodata=infinity), from_attribute):
        np.testing.assert_array_equal(quilvane.dask.normal_map(array, write="rgba").values,
                                      np.moveaxis(expected, 2, 0))
