"""Normal maps of rasters larger than one machine's time or memory, block by block on Dask.

    import quilvane.dask
    normals = quilvane.dask.normal_map(heights, scale=0.5, edges="clamp")

`heights` is a dask array (rows, columns) or (rows, columns, channels), or an xarray DataArray
(rioxarray's (band, y, x) included); the result has the same chunks along rows and columns, a last
axis of 3 or 4 channels, and equals quilvane.normal_map of the whole raster byte for byte, for every
axes, edges and nodata choice: each block is converted by the core with the row above it and the
column right of it taken from its neighbouring blocks (or, at the raster's edges, by the edge rule).
"""

import numpy as np
import dask.array as da

from . import _quilvane

__all__ = ["normal_map"]


def normal_map(heights, *, scale=1, axes="rows", edges="wrap", depth=8, write="rgb", channel=None,
               nodata=None, pixel_size=None, threads=1):
    """The normal map of a dask array or an xarray DataArray of heights, as a lazy dask array
    (or a DataArray) of the same chunks plus a last axis of 3 or 4 channels.

    The options are quilvane.normal_map's. threads is per block, 1 by default: Dask already runs
    as many blocks at once as its workers have threads. A callable pixel_size gets the row counted
    from the top of the whole raster.

    An xarray DataArray gives a DataArray with its y and x coordinates, its CRS (rioxarray's
    spatial_ref) and a last dimension "band" (1, 2, 3 and 4 for red, green, blue, alpha); write it
    with result.transpose("band", "y", "x").rio.to_raster(...). A leading band dimension of the
    heights is taken as their channels; nodata=None then takes the DataArray's own missing value
    (rio.nodata), as the command line takes a file's, and nodata="none" ignores it.
    """
    try:
        import xarray
    except ImportError:
        xarray = None
    if xarray is not None and isinstance(heights, xarray.DataArray):
        return _data_array_normal_map(heights, scale=scale, axes=axes, edges=edges, depth=depth, write=write,
                                      channel=channel, nodata=nodata, pixel_size=pixel_size, threads=threads)
    if isinstance(nodata, str) and nodata == "none":
        nodata = None
    return _dask_normal_map(heights, scale=scale, axes=axes, edges=edges, depth=depth, write=write,
                            channel=channel, nodata=nodata, pixel_size=pixel_size, threads=threads)


def _dask_normal_map(heights, *, scale, axes, edges, depth, write, channel, nodata, pixel_size, threads):
    if not isinstance(heights, da.Array):
        heights = da.asarray(heights)
    if heights.ndim not in (2, 3):
        raise ValueError("heights must have 2 dimensions (rows, columns) or 3 (rows, columns, channels), "
                         f"not {heights.ndim}")
    # Every choice checked now, on one pixel of the heights' type, so that a
    # mistake fails here rather than in a worker; the scale parsed once.
    probe = np.zeros((1, 1) + heights.shape[2:], dtype=heights.dtype)
    meta = _quilvane.normal_map(probe, scale=1, axes=axes, edges=edges, depth=depth, write=write,
                                channel=channel, nodata=nodata)
    scale = _quilvane.scale_of(scale)
    if pixel_size is not None and not callable(pixel_size):
        _quilvane.normal_map(probe[:, :, 0] if probe.ndim == 3 else probe, pixel_size=pixel_size)
    if heights.ndim == 3:
        heights = heights[:, :, _sample_index(heights.shape[2], channel)]
    entries = meta.shape[2]

    wrap = edges == "wrap"
    row_chunks, column_chunks = heights.chunks
    options = dict(scale=scale, axes=axes, edges=edges, depth=depth, write=write, nodata=nodata,
                   threads=threads)
    block = _Block(options, pixel_size, np.cumsum((0,) + row_chunks), len(row_chunks), len(column_chunks), wrap)
    if wrap:
        # The row above the top row is the bottom row, the column right of
        # the last the first: a halo all round (map_overlap's periodic
        # boundary takes no one-sided halo), of which the row above and the
        # column right are used.
        halo, boundary = 1, "periodic"
    else:
        # Clamp: a pixel at the raster's edge is its own neighbour, which the
        # core's edge rule gives; inside, one row above and one column right.
        halo, boundary = {0: (1, 0), 1: (0, 1)}, "none"
    return da.map_overlap(block, heights, depth=halo, boundary=boundary, trim=False, dtype=meta.dtype,
                          chunks=(row_chunks, column_chunks, (entries,)), new_axis=2,
                          meta=np.empty((0, 0, 0), dtype=meta.dtype), name="quilvane-normal-map")


def _sample_index(samples, channel):
    """Which sample of a pixel of 1 to 4 samples is its height, as a file's (the probe has refused
    the impossible choices)."""
    colours = 3 if samples >= 3 else 1
    if channel == "alpha":
        return colours
    if colours == 1:
        return 0
    return {"red": 0, "green": 1}.get(channel, 2)


class _Block:
    """Converts one block with its halo: the block itself, the row above it and the column right
    of it where the halo holds them, the edge rule elsewhere."""

    def __init__(self, options, pixel_size, row_offsets, row_blocks, column_blocks, wrap):
        self.options = options
        self.pixel_size = pixel_size
        self.row_offsets = row_offsets
        self.row_blocks = row_blocks
        self.column_blocks = column_blocks
        self.wrap = wrap

    def __call__(self, haloed, block_info=None):
        row, column = block_info[0]["chunk-location"][:2]
        if self.wrap:
            top, left, bottom, right = 1, 1, 1, 1
        else:
            top = 1 if row > 0 else 0
            left, bottom = 0, 0
            right = 1 if column < self.column_blocks - 1 else 0
        rows, columns = haloed.shape[0] - top - bottom, haloed.shape[1] - left - right
        heights = haloed[top:top + rows, left:left + columns]
        above = haloed[0, left:left + columns] if top else None
        beyond = haloed[top:top + rows, left + columns] if right else None
        pixel_size = self.pixel_size
        if callable(pixel_size):
            first = int(self.row_offsets[row])
            pixel_size = _Rows(self.pixel_size, first)
        return _quilvane.normal_map(heights, pixel_size=pixel_size, row_above=above, column_right=beyond,
                                    **self.options)


class _Rows:
    """A pixel_size function of the whole raster's rows, for a block whose first row is `first`."""

    def __init__(self, pixel_size, first):
        self.pixel_size = pixel_size
        self.first = first

    def __call__(self, row):
        return self.pixel_size(self.first + row)


def _data_array_normal_map(heights, *, scale, axes, edges, depth, write, channel, nodata, pixel_size, threads):
    import xarray

    if heights.ndim == 3:
        # rioxarray's (band, y, x): the bands are the pixel's channels.
        heights = heights.transpose(*heights.dims[1:], heights.dims[0])
    if isinstance(nodata, str) and nodata == "none":
        nodata = None
    elif nodata is None:
        nodata = _own_nodata(heights)
    data = heights.data if isinstance(heights.data, da.Array) else da.from_array(heights.data, chunks=-1)
    normals = _dask_normal_map(data, scale=scale, axes=axes, edges=edges, depth=depth, write=write,
                               channel=channel, nodata=nodata, pixel_size=pixel_size, threads=threads)
    y, x = heights.dims[:2]
    coords = {name: coord for name, coord in heights.coords.items()
              if set(coord.dims) <= {y, x}}
    coords["band"] = np.arange(1, normals.shape[2] + 1)
    attrs = {key: value for key, value in heights.attrs.items()
             if key not in ("_FillValue", "missing_value", "scale_factor", "add_offset", "units", "long_name")}
    result = xarray.DataArray(normals, dims=(y, x, "band"), coords=coords, attrs=attrs,
                              name="normals")
    crs = _crs_of(heights)
    if crs is not None:
        result = result.rio.write_crs(crs)
    return result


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
