"""Normal maps of rasters larger than one machine's time or memory, block by block on Dask.

    import quilvane.dask
    normals = quilvane.dask.normal_map(heights, scale=0.5, edges="clamp")

`heights` is a dask array (rows, columns) or (rows, columns, channels), or an xarray DataArray
(rioxarray's (band, y, x) included); the result has the same chunks along rows and columns and 3 or
4 channels (a last axis of a dask array; a DataArray's first dimension "band", as rioxarray has it), and equals quilvane.normal_map of the whole raster byte for byte, for every
axes, edges and nodata choice: each block is converted by the core with the row above it and the
column right of it taken from its neighbouring blocks (at the raster's edges, the opposite edge's
under wrap, the core's edge rule under clamp).
"""

import re

import numpy as np
import dask.array as da

from . import _given, _quilvane, _with_options
from ._tiles import convert_tiles

# Public here: help() and the stubs find it as quilvane.dask's own.
convert_tiles.__module__ = __name__

__all__ = ["normal_map", "convert_tiles"]


def normal_map(heights, *, scale=1, axes="rows", edges="wrap", kernel="forward", depth=8, write="rgb",
               channel=None, nodata=None, pixel_size=None, true_slopes=False, threads=1, max_memory=None,
               alpha=None):
    """The normal map of a dask array or an xarray DataArray of heights, as a lazy dask array
    (rows, columns, 3 or 4 channels) of the same chunks, or a DataArray (band, y, x).

    The options are quilvane.normal_map's, read by the same table. threads is per block, 1 by
    default: Dask already runs as many blocks at once as its workers have threads. A callable
    pixel_size gets the row counted from the top of the whole raster.

    An xarray DataArray gives a DataArray (band, y, x), bands first as rioxarray has them: its y
    and x coordinates, its CRS (rioxarray's spatial_ref) and a first dimension "band" (1, 2, 3 and
    4 for red, green, blue, alpha); write it with result.rio.to_raster(...). A dask array gives a
    dask array (rows, columns, channels), as quilvane.normal_map gives a numpy one. A leading band dimension of the
    heights is taken as their channels; nodata=None takes the source's own missing value: the
    DataArray's (rio.nodata), as the command line takes a file's, none for a dask array; nodata="none"
    ignores it; pixel_size="auto" (or true_slopes) takes the ground distances from its transform and
    CRS as --pixel-size auto does from a GeoTIFF's (each row's own for a geographic raster); a row
    whose latitude lies outside -90° to 90° is refused, and an ellipsoid of inverse flattening 0 (or
    whose axes are equal) is a sphere.

    max_memory: the most one block may take to convert (its heights and its normals), checked
    against the largest block when the graph is made. None or 'none': no limit.

    A height that is not a finite number (and not the missing value) fails the block with the
    command line's message, naming its column and row in the whole raster.

    Forward differences read the row above and the column right of each block, taken from the
    neighbouring blocks; every other kernel reads r rows and columns all round (1, or 2 for sobel5),
    which each block gets as a halo from its neighbours (Dask's overlap, periodic under wrap and
    nearest under clamp, which is the core's edge rule).
    """
    given = _given(normal_map, locals())
    # Every option checked now by the core's table, so that a mistake fails
    # here rather than in a worker; the scale read once.
    resolved = _quilvane.resolve(given, "dask")
    try:
        import xarray
    except ImportError:
        xarray = None
    is_data_array = xarray is not None and isinstance(heights, xarray.DataArray)
    # What each block is given: the options as the table read them, the
    # scale as its float, the missing heights and the pixel size as this
    # raster gives them.
    options = {name: value for name, value in given.items()
               if name not in ("scale", "nodata", "pixel_size", "true_slopes", "threads")}
    options["scale"] = resolved["scale"]
    options["threads"] = threads
    nodata = resolved["nodata"]
    if resolved["pixel_size_auto"]:
        if not is_data_array:
            raise ValueError("pixel_size='auto' needs a DataArray, for its transform and CRS")
        pixel_size = "auto"
    if is_data_array:
        return _data_array_normal_map(heights, options, nodata, pixel_size, max_memory)
    return _dask_normal_map(heights, options, nodata, pixel_size, max_memory)


_with_options(normal_map, "dask")


def _dask_normal_map(heights, options, nodata, pixel_size, max_memory):
    if not isinstance(heights, da.Array):
        heights = da.asarray(heights)
    if heights.ndim not in (2, 3):
        raise ValueError("heights must have 2 dimensions (rows, columns) or 3 (rows, columns, channels), "
                         f"not {heights.ndim}")
    if nodata is not None:
        options = dict(options, nodata=nodata)
    # The channel and the heights' type checked now, on one pixel of them,
    # so that a mistake fails here rather than in a worker.
    probe = np.zeros((1, 1) + heights.shape[2:], dtype=heights.dtype)
    meta = _quilvane.normal_map(probe, {name: value for name, value in options.items() if name != "max_memory"})
    if pixel_size is not None and not callable(pixel_size) and not isinstance(pixel_size, _Grid):
        _quilvane.normal_map(probe[:, :, 0] if probe.ndim == 3 else probe, {"pixel_size": pixel_size})
    entries = meta.shape[2]
    if 0 in heights.shape[:2]:
        # No pixels: an empty normal map of the same chunks, as normal_map gives one.
        return da.zeros(heights.shape[:2] + (entries,), dtype=meta.dtype,
                        chunks=heights.chunks[:2] + ((entries,),))
    # The largest block (the longest row chunk by the widest column chunk)
    # as a worker holds it: its heights with all their samples, its normals,
    # and the row above and column right.
    block_rows, block_columns = max(heights.chunks[0]), max(heights.chunks[1])
    samples = heights.shape[2] if heights.ndim == 3 else 1
    need = (block_rows * block_columns * (samples * heights.dtype.itemsize + meta.itemsize * entries)
            + (block_rows + block_columns) * heights.dtype.itemsize)
    _quilvane.check_memory(max_memory, need, "Each block", "convert")
    if heights.ndim == 3:
        channel = {"channel": options["channel"]} if "channel" in options else {}
        heights = heights[:, :, _quilvane.sample_index(heights.shape[2], channel)]
    # The blocks get the height samples alone.
    options = {name: value for name, value in options.items() if name != "channel"}

    wrap = options.get("edges", "wrap") == "wrap"
    row_chunks, column_chunks = heights.chunks
    rows, columns = heights.shape
    row_starts = np.cumsum((0,) + row_chunks)
    column_ends = np.cumsum(column_chunks)
    if isinstance(pixel_size, _Grid):
        # Rows outside -90° to 90° are refused now, not in a worker.
        pixel_size.rows(0, rows)
    column_starts = np.cumsum((0,) + column_chunks)
    reach = _KERNEL_REACH.get(options.get("kernel", "forward"), 1)
    if options.get("kernel", "forward") != "forward":
        # Every kernel but forward reads all round: a halo from the neighbouring blocks, and at the
        # raster's edges the opposite edge (wrap) or the nearest pixel (clamp), as the core's edge
        # rule gives them. A block thinner than the halo is first merged with its neighbour.
        if min(row_chunks) < reach or min(column_chunks) < reach:
            heights = heights.rechunk({0: _at_least(row_chunks, reach), 1: _at_least(column_chunks, reach)})
            row_chunks, column_chunks = heights.chunks
            row_starts, column_starts = np.cumsum((0,) + row_chunks), np.cumsum((0,) + column_chunks)
        boundary = "periodic" if wrap else "nearest"
        around = da.overlap.overlap(heights, depth={0: reach, 1: reach}, boundary={0: boundary, 1: boundary})
        block = _Block(options, pixel_size, row_starts, column_starts, (rows, columns), wrap, halo=reach)
        return da.map_blocks(block, around, dtype=meta.dtype, chunks=(row_chunks, column_chunks, (entries,)),
                             new_axis=2, meta=np.empty((0, 0, 0), dtype=meta.dtype), name="quilvane-normal-map")
    # Each block reads the row above it and the column right of it. Those
    # come from thin slices of the neighbouring blocks, one task each, laid
    # out as arrays with one block per block of the heights: the row above
    # block row i (the bottom row above the top one under wrap) and the
    # column right of block column j (column 0 right of the last). A halo all
    # round (map_overlap) would take eight slices and a copy of every block
    # for the two that are used: 13 tasks a block beyond its reading against
    # 6 here. Under clamp the edge blocks' slices are placeholders: the core's
    # edge rule takes over there.
    above = da.concatenate([heights[(start - 1) % rows:(start - 1) % rows + 1, :] for start in row_starts[:-1]],
                           axis=0)
    right = da.concatenate([heights[:, end % columns:end % columns + 1] for end in column_ends], axis=1)
    block = _Block(options, pixel_size, row_starts, column_starts, (rows, columns), wrap)
    return da.map_blocks(block, heights, above, right, dtype=meta.dtype,
                         chunks=(row_chunks, column_chunks, (entries,)), new_axis=2,
                         meta=np.empty((0, 0, 0), dtype=meta.dtype), name="quilvane-normal-map")


# The core's message for a height that is not a finite number, naming its
# column and row in the block it was given (row -1: the row above it;
# column Width: the column right of it).
_NOT_FINITE = re.compile(r"^(Height map has a height that is not a finite number at column )(-?\d+)(, row )(-?\d+)(.*)$",
                         re.S)


# How far each kernel reads beyond a pixel.
_KERNEL_REACH = {"forward": 1, "central": 1, "zevenbergen-thorne": 1, "sobel": 1, "horn": 1, "scharr": 1,
                 "prewitt": 1, "sobel5": 2}


def _at_least(chunks, size):
    """`chunks` with each chunk thinner than `size` merged into the one before it (or after it)."""
    merged = []
    for chunk in chunks:
        if merged and (chunk < size or merged[-1] < size):
            merged[-1] += chunk
        else:
            merged.append(chunk)
    return tuple(merged)


class _Block:
    """Converts one block, given the row above it and the column right of it (each as a 2-D slice);
    at the raster's edges under clamp the core's edge rule gives them instead. With `halo`, the
    block comes with that many rows and columns of its neighbours all round instead."""

    def __init__(self, options, pixel_size, row_offsets, column_offsets, shape, wrap, halo=None):
        self.options = options
        self.pixel_size = pixel_size
        self.row_offsets = row_offsets
        self.column_offsets = column_offsets
        self.column_blocks = len(column_offsets) - 1
        self.shape = shape
        self.wrap = wrap
        self.halo = halo

    def __dask_tokenize__(self):
        # map_blocks names its blocks by a hash of the function: two
        # conversions with other options must not share names.
        from dask.base import tokenize

        return ("quilvane.dask._Block", tokenize(sorted(self.options.items()), self.pixel_size,
                                                 list(self.row_offsets), list(self.column_offsets), self.wrap,
                                                 self.halo))

    def __call__(self, heights, above=None, right=None, block_info=None):
        row, column = block_info[0]["chunk-location"][:2]
        first_row, first_column = int(self.row_offsets[row]), int(self.column_offsets[column])
        block_rows = int(self.row_offsets[row + 1]) - first_row
        if self.halo is None:
            row_above = above[0] if self.wrap or row > 0 else None
            column_right = right[:, 0] if self.wrap or column < self.column_blocks - 1 else None
        pixel_size = self.pixel_size
        if isinstance(pixel_size, _Grid):
            table = pixel_size.rows(first_row, block_rows)
            pixel_size = table.__getitem__
        elif callable(pixel_size):
            pixel_size = _Rows(pixel_size, first_row)
        try:
            options = self.options if pixel_size is None else dict(self.options, pixel_size=pixel_size)
            if self.halo is not None:
                return _quilvane.normal_map(heights, options, None, None, None, self.halo)
            return _quilvane.normal_map(heights, options, None, row_above, column_right)
        except _quilvane.Error as error:
            found = _NOT_FINITE.match(str(error))
            if not found:
                raise
            # The block's own place, as the whole raster's.
            x, y = int(found.group(2)), int(found.group(4))
            rows, columns = self.shape
            raise type(error)(found.group(1) + str((first_column + x) % columns) + found.group(3)
                                  + str((first_row + y) % rows) + found.group(5)) from None


class _Rows:
    """A pixel_size function of the whole raster's rows, for a block whose first row is `first`."""

    def __init__(self, pixel_size, first):
        self.pixel_size = pixel_size
        self.first = first

    def __call__(self, row):
        return self.pixel_size(self.first + row)


def _data_array_normal_map(heights, options, nodata, pixel_size, max_memory):
    import xarray

    if heights.ndim == 3:
        # rioxarray's (band, y, x): the bands are the pixel's channels.
        heights = heights.transpose(*heights.dims[1:], heights.dims[0])
    if nodata is None:
        nodata = _own_nodata(heights)
    if isinstance(pixel_size, str) and pixel_size == "auto":
        pixel_size = _grid_of(heights)
    data = heights.data if isinstance(heights.data, da.Array) else da.from_array(heights.data, chunks=-1)
    normals = _dask_normal_map(data, options, nodata, pixel_size, max_memory)
    y, x = heights.dims[:2]
    coords = {name: coord for name, coord in heights.coords.items()
              if set(coord.dims) <= {y, x}}
    coords["band"] = np.arange(1, normals.shape[2] + 1)
    attrs = {key: value for key, value in heights.attrs.items()
             if key not in ("_FillValue", "missing_value", "scale_factor", "add_offset", "units", "long_name")}
    # Bands first, as rioxarray reads and writes rasters: (band, y, x), ready
    # for .rio.to_raster. The transpose is lazy: each block stays one task.
    result = xarray.DataArray(normals.transpose(2, 0, 1), dims=("band", y, x), coords=coords, attrs=attrs,
                              name="normals")
    crs = _crs_of(heights)
    if crs is not None:
        result = result.rio.write_crs(crs)
    return result


class _Grid:
    """pixel_size="auto": the ground distances of a georeferenced DataArray's rows, computed by the core
    as the command line's --pixel-size auto computes them (metres per row from each row's centre
    latitude for a geographic raster)."""

    def __init__(self, origin_y, step_x, step_y, geographic, semi_major, inverse_flattening):
        self.grid = (origin_y, step_x, step_y, geographic, semi_major, inverse_flattening)

    def rows(self, first, count):
        return _quilvane.grid_spacing(*self.grid, first, count)

    def __dask_tokenize__(self):
        return ("quilvane.dask._Grid",) + self.grid

    def __call__(self, row):
        return tuple(self.rows(row, 1)[0])


def _grid_of(heights):
    """The _Grid of a DataArray (rioxarray's transform and CRS); projected rasters get their steps."""
    try:
        import rioxarray  # noqa: F401
        transform, crs = heights.rio.transform(), heights.rio.crs
    except ImportError:
        raise ValueError("pixel_size='auto' needs rioxarray, for the DataArray's transform and CRS") from None
    if crs is None:
        raise ValueError("pixel_size='auto' needs the DataArray's CRS (rio.write_crs)")
    if transform.b != 0 or transform.d != 0:
        raise ValueError("pixel_size='auto' needs a grid without rotation")
    if not crs.is_geographic:
        return (abs(transform.a), abs(transform.e))
    import pyproj

    ellipsoid = pyproj.CRS.from_user_input(crs.to_wkt()).ellipsoid
    # PROJ gives a sphere (+R=6371000) an inverse flattening of 0; axes
    # given as equal make one too. The core takes 0 for a sphere.
    inverse_flattening = ellipsoid.inverse_flattening
    if ellipsoid.semi_minor_metre == ellipsoid.semi_major_metre:
        inverse_flattening = 0.0
    return _Grid(transform.f, transform.a, transform.e, True, ellipsoid.semi_major_metre, inverse_flattening)


def _own_nodata(heights):
    """The missing value a DataArray names (rioxarray's nodata, or _FillValue), if any."""
    try:
        import rioxarray  # noqa: F401  (registers .rio)
        value = heights.rio.nodata
    except (ImportError, AttributeError):
        value = heights.attrs.get("_FillValue")
    return None if value is None else float(value)


def _crs_of(heights):
    try:
        import rioxarray  # noqa: F401
    except ImportError:
        return None
    return heights.rio.crs
