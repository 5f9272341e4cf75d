"""Tiles in, tiles out: a set of georeferenced height-map tiles (or one large raster cut into windows)
converted on the current Dask scheduler, one normal-map tile per input tile, each written by the worker
that converts it, with a VRT over the results. See quilvane.dask.convert_tiles.

The tiles are placed by position on the set's grid through a VRT over them (GDAL's), so that a tile's
neighbour pixels come from whichever tiles cover those positions: exact joins, overlaps, uneven cuts
alike. Beyond the set's edges the nearest pixel of the set stands in (clamp), as when the set's VRT
is converted whole with --edges clamp; the results equal that conversion cut into the tiles.
"""

import math
import os
import re
import threading
import uuid

import numpy as np

from . import _quilvane, normal_map as _normal_map

def _reach_of(kernel):
    """How many pixels beyond a tile its pixels read on each side (left, above, right, below): the
    forward difference reads the row above and the column to the right, the other kernels r all round
    (2 for sobel5)."""
    if kernel in (None, "forward"):
        return (0, 1, 1, 0)
    r = 2 if kernel == "sobel5" else 1
    return (r, r, r, r)

_NOT_GEOREFERENCED = "Height map is not georeferenced: the tiles of a mosaic are placed by their georeferencing"


def _gdal():
    try:
        from osgeo import gdal  # type: ignore[import]
    except ImportError:
        raise ImportError("quilvane.dask.convert_tiles needs GDAL's Python binding (Debian: python3-gdal)") from None
    gdal.UseExceptions()
    return gdal


class _Tile:
    """One tile: its file (or its window of one raster), its place in the set's pixels, and why it
    cannot be converted, if it cannot."""

    def __init__(self, name, path, column=0, row=0, width=0, height=0):
        self.name = name          # the NAME of the output pattern
        self.path = path
        self.column, self.row = column, row
        self.width, self.height = width, height
        self.problem = None
        self.extent = None        # where a refused tile lies (min x, min y, max x, max y), where known


def _sources_of(sources):
    """The height-map files of `sources`: a list of files, a folder (its regular files that GDAL opens
    as rasters, by name), or a VRT (the files it is made of)."""
    gdal = _gdal()
    if isinstance(sources, (str, os.PathLike)):
        path = os.fspath(sources)
        if os.path.isdir(path):
            found = []
            for entry in sorted(os.listdir(path)):
                full = os.path.join(path, entry)
                if not os.path.isfile(full) or entry.lower().endswith((".aux.xml", ".ovr", ".vrt")):
                    continue
                try:
                    if gdal.Open(full) is not None:
                        found.append(full)
                except RuntimeError:
                    continue
            if not found:
                raise _quilvane.FileError(f"{path} holds no height map")
            return found
        if path.lower().endswith(".vrt"):
            dataset = gdal.Open(path)
            return [name for name in dataset.GetFileList()[1:]]
        return [path]
    return [os.fspath(source) for source in sources]


def _grid_key(dataset):
    """What tiles of one set share: the coordinate system and the pixel size."""
    transform = dataset.GetGeoTransform(can_return_null=True)
    projection = dataset.GetProjection()
    if transform is None or not projection:
        return None, None
    return transform, projection


def _place(paths, tile_size):
    """The tiles of `paths`, placed on the grid of the first georeferenced one (in its pixels), and
    the set's grid (origin, steps, coordinate system)."""
    gdal = _gdal()
    tiles = []
    first = None
    for path in paths:
        stem = os.path.splitext(os.path.basename(path))[0]
        tile = _Tile(stem, path)
        tiles.append(tile)
        try:
            dataset = gdal.Open(path)
        except RuntimeError as error:
            tile.problem = f"Cannot open the height map: {error}"
            continue
        transform, projection = _grid_key(dataset)
        if transform is None:
            tile.problem = _NOT_GEOREFERENCED
            continue
        if transform[2] != 0 or transform[4] != 0:
            tile.problem = "Height map's grid is rotated: the tiles of a mosaic must lie on one grid"
            if first is not None:
                tile.extent = _extent(transform, projection, first[1], dataset.RasterXSize, dataset.RasterYSize)
            continue
        if first is None:
            first = (transform, projection, path)
        ft, fp, fpath = first
        tile.extent = _extent(transform, projection, fp, dataset.RasterXSize, dataset.RasterYSize)
        same_system = projection == fp or _same_system(projection, fp)
        if not same_system or transform[1] != ft[1] or transform[5] != ft[5]:
            tile.problem = ("Height map has another coordinate system or pixel size than the mosaic's first "
                            f"tile, {fpath}")
            continue
        column = _pixels_between(ft[0], transform[0], ft[1])
        row = _pixels_between(ft[3], transform[3], ft[5])
        if column is None or row is None:
            tile.problem = f"Height map does not lie on the pixel grid of the mosaic's first tile, {fpath}"
            continue
        tile.column, tile.row = column, row
        tile.width, tile.height = dataset.RasterXSize, dataset.RasterYSize
    if first is None:
        return tiles, None
    if tile_size is not None:
        # One raster cut into windows: each window is a tile of its own.
        if len(paths) != 1:
            raise ValueError("tile_size cuts one raster into tiles: give one file, not " + str(len(paths)))
        whole = tiles[0]
        if whole.problem:
            return tiles, None
        tiles = []
        rows = range(0, whole.height, tile_size)
        columns = range(0, whole.width, tile_size)
        digits_r, digits_c = len(str(len(rows) - 1)), len(str(len(columns) - 1))
        for i, row in enumerate(rows):
            for j, column in enumerate(columns):
                tiles.append(_Tile(f"{whole.name}_{i:0{digits_r}d}_{j:0{digits_c}d}", whole.path, column, row,
                                   min(tile_size, whole.width - column), min(tile_size, whole.height - row)))
    return tiles, first


def _same_system(a, b):
    from osgeo import osr  # type: ignore[import]

    first, second = osr.SpatialReference(), osr.SpatialReference()
    first.ImportFromWkt(a)
    second.ImportFromWkt(b)
    return bool(first.IsSame(second))


def _pixels_between(origin, other, step):
    """The whole number of pixels from `origin` to `other`, up to the rounding of their decimal
    digits; None off the grid."""
    pixels = (other - origin) / step
    whole = round(pixels)
    if not math.isfinite(pixels) or abs(pixels - whole) > 1e-6:
        return None
    return int(whole)


def _check_options(options):
    if "edges" in options and options["edges"] not in ("clamp", "mosaic"):
        raise ValueError("convert_tiles joins the tiles and takes the set's nearest pixel beyond its edges "
                         f"(clamp): edges={options['edges']!r} does not apply")
    for name in ("out", "row_above", "column_right", "threads", "read"):
        if name in options:
            raise TypeError(f"convert_tiles() got an unexpected keyword argument '{name}'")


def convert_tiles(sources, output_dir, *, tile_size=None, pattern="NAME_normal.EXT", vrt="normals.vrt",
                  **options):
    """Converts georeferenced height-map tiles on the current Dask scheduler (a distributed.Client
    when one is active) into one normal-map tile each, written by the worker that converts it, and a
    VRT over them; returns the paths written (the tiles in the order of `sources`, then the VRT).

    sources: a list of files, a folder (its files GDAL reads as rasters, by name) or a VRT over them;
        the tiles are placed by their georeferencing on the grid of the first. Exact joins, overlaps
        (where tiles overlap, the later one's pixels count, as in a VRT) and uneven cuts alike: each
        tile's edge pixels take their neighbours from whichever tile covers those positions, and
        beyond the set's edges the set's nearest pixel. The tiles equal the set converted whole with
        --edges clamp and cut, byte for byte.
    tile_size: with one raster, cut it into windows of tile_size² pixels that are the tiles (each
        task reads its window and the pixels beyond it that it needs); NAME is then the raster's name
        followed by _ROW_COLUMN.
    pattern: each output tile's name in output_dir, NAME standing for the tile's name without its
        extension and EXT for tif: tiled (512²) GeoTIFFs at the tile's place, Deflate-compressed at
        `compression` (0 for none, 1 to 9; None: 1, fast, as the command line).
    vrt: the name of the VRT written over the outputs in output_dir; None or '' for none.
    options: quilvane.normal_map's (scale, axes, depth, write, alpha, heights, nodata, pixel_size,
        max_memory ...); nodata=None takes the tiles' own missing value, 'none' ignores it;
        pixel_size='auto' takes the ground distances from the set's georeferencing (each row's own
        for a geographic set), as --pixel-size auto does. edges is clamp (the set's edge rule).

    A tile that cannot be placed (no georeferencing, another coordinate system or pixel size, off
    the grid) or read fails, and so does each tile whose pixels would take it as a neighbour, naming
    it; the others are written. Then quilvane.Error is raised, saying how many failed and each
    failure on a line of its own.
    """
    import dask

    gdal = _gdal()
    _check_options(options)
    if tile_size is not None and (not isinstance(tile_size, int) or tile_size < 1):
        raise ValueError(f"tile_size must be a whole number of pixels, 1 or more, not {tile_size!r}")
    if "NAME" not in pattern:
        raise ValueError(f"pattern must hold NAME (each tile's name), not {pattern!r}")
    paths = _sources_of(sources)
    tiles, first = _place(paths, tile_size)
    if first is None:
        problems = "; ".join(f"{tile.path}: {tile.problem}" for tile in tiles)
        raise _quilvane.Error("No tile can be placed: " + problems)

    # The set as one raster: a VRT over the tiles that can be placed, in the given order (where tiles
    # overlap, the later one's pixels count, as in GDAL's VRT).
    placed = [tile for tile in tiles if tile.problem is None]
    files = list(dict.fromkeys(tile.path for tile in placed))
    memory = f"/vsimem/quilvane-{uuid.uuid4().hex}.vrt"
    gdal.BuildVRT(memory, files)
    dataset = gdal.Open(memory)
    transform = dataset.GetGeoTransform()
    set_column = _pixels_between(first[0][0], transform[0], first[0][1])
    set_row = _pixels_between(first[0][3], transform[3], first[0][5])
    set_width, set_height = dataset.RasterXSize, dataset.RasterYSize
    band = dataset.GetRasterBand(1)
    own_nodata = band.GetNoDataValue()
    xml = dataset.GetMetadata("xml:VRT")[0]
    dataset = None
    gdal.Unlink(memory)
    for tile in placed:
        tile.column -= set_column
        tile.row -= set_row

    # A tile refused while placing that still lies somewhere on the set's system (off the grid, at
    # another pixel size) fails the tiles whose pixels would read it, naming it, rather than letting
    # them take the set's edge there.
    reach = _reach_of(options.get("kernel"))
    _fail_neighbours_of_refused(tiles, placed, transform, reach)

    compression = options.pop("compression", None)
    if compression is not None and (isinstance(compression, bool) or not isinstance(compression, int)
                                    or not 0 <= compression <= 9):
        raise ValueError(f"compression must be None (a fast default) or 0 to 9, not {compression!r}")
    if options.pop("true_slopes", False):
        # --true-slopes: the surface's own normals, heights and pixel sizes in one unit.
        for excluded in ("scale", "pixel_size"):
            if excluded in options:
                raise ValueError(f"true_slopes excludes {excluded}")
        options.update(scale="10", pixel_size="auto")
    nodata = options.pop("nodata", None)
    if nodata is None and own_nodata is not None:
        nodata = own_nodata
    elif isinstance(nodata, str) and nodata == "none":
        nodata = None
    pixel_size = options.pop("pixel_size", None)
    spacing = None
    if isinstance(pixel_size, str) and pixel_size == "auto":
        spacing = _spacing_of(transform, first[1], set_height)
        pixel_size = None
    # Every choice checked once here, so that a mistake fails now rather than in each task.
    _normal_map(np.zeros((1, 1), dtype=np.float32), nodata=nodata, pixel_size=pixel_size,
                **_options_for_block(options))
    options = _options_for_block(options)
    os.makedirs(output_dir, exist_ok=True)

    ext = "tif"
    own_writer = _quilvane.writes_geotiff()
    outputs = []
    tasks = []
    for tile in tiles:
        name = pattern.replace("NAME", tile.name).replace("EXT", ext)
        path = os.path.join(output_dir, name)
        outputs.append(path)
        if tile.problem is not None:
            continue
        neighbours = _overlapping(placed, tile, reach)
        # The tile's georeferencing made here, on the caller's thread, as a few hundred bytes the
        # task's encoder takes its tags from.
        georeferencing = _georeferencing(gdal, transform, first[1], tile.column, tile.row) if own_writer else None
        tasks.append(dask.delayed(_convert_tile, pure=False)(
            xml, (set_width, set_height), (tile.column, tile.row, tile.width, tile.height), transform,
            first[1], path, nodata, pixel_size, spacing, options, neighbours, compression,
            reach, _direct_source(tile, neighbours, tile_size, (set_width, set_height), reach), georeferencing))
    results = dask.compute(*tasks) if tasks else ()
    failures = [(tile, tile.problem) for tile in tiles if tile.problem is not None]
    done = iter(results)
    written = []
    for tile, path in zip(tiles, outputs):
        if tile.problem is not None:
            continue
        failure = next(done)
        if failure:
            failures.append((tile, failure))
        else:
            written.append(path)
    if written and vrt:
        vrt_path = os.path.join(output_dir, vrt)
        _join(gdal, vrt_path, written)
        written.append(vrt_path)
    if failures:
        lines = "\n".join(f"{tile.path}{'' if tile_size is None else ' (' + tile.name + ')'}: {problem}"
                          for tile, problem in failures)
        raise _quilvane.Error(f"{len(failures)} of {len(tiles)} tiles failed "
                              f"({len(written) - (1 if written and vrt else 0)} written):\n{lines}")
    return written


def _join(gdal, vrt_path, written):
    """The VRT over the output tiles. Their alpha (the height, or where heights are missing) is a
    band of the normal map like the others: GDAL's VRT would take it as a mask and blank the
    normals beneath a transparent pixel, so the sources are told not to."""
    gdal.BuildVRT(vrt_path, written)
    with open(vrt_path, encoding="utf-8") as file:
        text = file.read()
    unmasked = re.sub(r"\s*<UseMaskBand>true</UseMaskBand>", "", text)
    if unmasked != text:
        temporary = f"{vrt_path}.{uuid.uuid4().hex[:8]}.part"
        with open(temporary, "w", encoding="utf-8") as file:
            file.write(unmasked)
        os.replace(temporary, vrt_path)


def _options_for_block(options):
    options = dict(options)
    options.pop("edges", None)
    return dict(options, edges="clamp")


def _fail_neighbours_of_refused(tiles, placed, transform, reach):
    """A tile refused while placing (another coordinate system or pixel size, off the grid) still
    lies somewhere: the placed tiles whose pixels it would neighbour fail, naming it, rather than
    taking the set's edge there. A tile whose place cannot be known (no georeferencing, an
    unreadable header) fails alone."""
    refused = [tile for tile in tiles if tile.problem is not None and tile.extent is not None]
    if not refused:
        return
    left, above, right, below = reach
    for tile in placed:
        x0 = transform[0] + (tile.column - left) * transform[1]
        x1 = transform[0] + (tile.column + tile.width + right) * transform[1]
        y0 = transform[3] + (tile.row - above) * transform[5]
        y1 = transform[3] + (tile.row + tile.height + below) * transform[5]
        box = (min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1))
        for other in refused:
            e = other.extent
            if e[0] < box[2] and box[0] < e[2] and e[1] < box[3] and box[1] < e[3]:
                tile.problem = f"The neighbouring tile {other.path} cannot be used: {other.problem}"
                break


def _extent(transform, projection, first_projection, width, height):
    """Where a raster lies, in the first tile's coordinate system: (min x, min y, max x, max y)."""
    corners = [(transform[0] + i * transform[1] + j * transform[2], transform[3] + i * transform[4] + j * transform[5])
               for i in (0, width) for j in (0, height)]
    if projection != first_projection and not _same_system(projection, first_projection):
        from osgeo import osr  # type: ignore[import]

        source, target = osr.SpatialReference(), osr.SpatialReference()
        source.ImportFromWkt(projection)
        target.ImportFromWkt(first_projection)
        for system in (source, target):
            system.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        try:
            change = osr.CoordinateTransformation(source, target)
            corners = [change.TransformPoint(x, y)[:2] for x, y in corners]
        except RuntimeError:
            return None
    xs, ys = [x for x, _ in corners], [y for _, y in corners]
    return (min(xs), min(ys), max(xs), max(ys))


def _spacing_of(transform, projection, rows):
    """pixel_size='auto': the ground distance of each row of the set (metres per row from each row's
    centre latitude for a geographic raster), as --pixel-size auto computes it."""
    from osgeo import osr  # type: ignore[import]

    system = osr.SpatialReference()
    system.ImportFromWkt(projection)
    if not system.IsGeographic():
        return (abs(transform[1]), abs(transform[5]))
    semi_major = system.GetSemiMajor()
    inverse_flattening = system.GetInvFlattening()
    if system.GetSemiMinor() == semi_major:
        inverse_flattening = 0.0
    return (transform[3], transform[1], transform[5], True, semi_major, inverse_flattening)


def _direct_source(tile, neighbours, tile_size, set_size, reach):
    """Where a tile's window (and the pixels beyond it that it reads, within the set) lies in one
    file alone: that file and the set's pixel at its origin, so that the task reads the window from
    it in one call rather than through the set's VRT. None where other files' pixels are read."""
    path, column, row, width, height = neighbours[0]
    if tile_size is not None:
        return (path, 0, 0)
    if len(neighbours) > 1:
        return None
    left, above, right, below = reach
    set_width, set_height = set_size
    x0, y0 = max(tile.column - left, 0), max(tile.row - above, 0)
    x1 = min(tile.column + tile.width + right, set_width)
    y1 = min(tile.row + tile.height + below, set_height)
    if column <= x0 and row <= y0 and x1 <= column + width and y1 <= row + height:
        return (path, column, row)
    return None


def _convert_tile(xml, set_size, place, transform, projection, path, nodata, pixel_size, spacing, options,
                  neighbours, compression, reach, direct=None, georeferencing=None):
    """One task: reads the tile's pixels and the neighbours' beyond them from the set (from its own
    file in one call where `direct` says the window lies in one file), converts them, writes the
    tile's normal map (with the command line's encoder and the tags of `georeferencing`, a GeoTIFF's
    bytes, where given; else with GDAL's). Returns the failure's message, or None."""
    gdal = _gdal()
    column, row, width, height = place
    try:
        if direct is not None:
            heights = _read_direct(gdal, direct, set_size, column, row, width, height, reach)
        else:
            heights = _read_window(gdal, xml, set_size, column, row, width, height, neighbours, reach)
    except (RuntimeError, OSError) as error:
        return _unreadable(gdal, neighbours, place, error)
    try:
        left, above, _right, _below = reach
        block = heights[above:above + height, left:left + width]
        if isinstance(spacing, tuple) and len(spacing) == 6:
            table = _quilvane.grid_spacing(*spacing, row, height)
            pixel_size = table.__getitem__
        elif spacing is not None:
            pixel_size = spacing
        # The neighbours come from the window, which beyond the set's edges repeats its nearest
        # pixel (the set's clamp): the row above and the column right for the forward difference,
        # a halo all round for the other kernels.
        # The normal map into the buffer the last tile of this shape and these options used, if any.
        key = ((height, width), repr(sorted(options.items())))
        kept = _kept("normals", key)
        if left == 0:
            normals = _normal_map(block, nodata=nodata, pixel_size=pixel_size, threads=1, out=kept,
                                  row_above=heights[above - 1, left:left + width],
                                  column_right=heights[above:above + height, left + width],
                                  **options)
        else:
            normals = _normal_map(heights, nodata=nodata, pixel_size=pixel_size, threads=1, halo=left, out=kept,
                                  **options)
        if kept is None:
            _keep("normals", key, normals)
        _write_tile(gdal, path, normals, transform, projection, column, row, compression, georeferencing)
    except (_quilvane.Error, RuntimeError, OSError) as error:
        return str(error)
    return None


def _overlapping(placed, tile, reach):
    """The files of the set whose pixels a tile reads (its own first), with their places."""
    left, above, right, below = reach
    found = [(tile.path, tile.column, tile.row, tile.width, tile.height)]
    for other in placed:
        if other is tile:
            continue
        if (other.column < tile.column + tile.width + right and tile.column - left < other.column + other.width
                and other.row < tile.row + tile.height + below and tile.row - above < other.row + other.height):
            found.append((other.path, other.column, other.row, other.width, other.height))
    return found


def _unreadable(gdal, neighbours, place, error):
    """The failure of a tile whose pixels, or a neighbour's that it reads, cannot be read: each file
    is read on its own to say which one fails, naming a neighbour once and not nesting its message.
    Windows of one raster (tile_size) are one file: its own error says it, without reading it whole."""
    if len({path for path, *_rest in neighbours}) == 1:
        return f"Cannot read the height map: {error}"
    for index, (path, *_rest) in enumerate(neighbours):
        try:
            dataset = gdal.Open(path)
            band = dataset.GetRasterBand(1)
            band.Checksum()
            if gdal.GetLastErrorType() >= gdal.CE_Failure:
                raise RuntimeError(gdal.GetLastErrorMsg())
        except RuntimeError as own:
            if index == 0:
                return f"Cannot read the height map: {own}"
            return f"The neighbouring tile {path} cannot be read: {own}"
    return f"Cannot read the height map: {error}"



def _read_window(gdal, xml, set_size, column, row, width, height, covering, reach):
    """The heights of a tile and of the pixels beyond it that it reads (`reach`), from the set: where a tile of
    the set covers a position, its pixel; beyond the set's edges, the set's nearest pixel (clamp); in
    a hole of the set (a position no tile covers), the tile's own nearest pixel, as at an edge.
    `covering`: (path, column, row, width, height) of the tiles that cover the window."""
    set_width, set_height = set_size
    left, above, right, below = reach
    top, bottom, first, last = row - above, row + height + below, column - left, column + width + right
    x0, y0 = max(first, 0), max(top, 0)
    x1, y1 = min(last, set_width), min(bottom, set_height)
    # The cache for the blocks of the tile's own file (those of a set are alike, as a rule).
    _size_block_cache(gdal, gdal.Open(covering[0][0]).GetRasterBand(1), x1 - x0)
    dataset = gdal.Open(xml)
    band = dataset.GetRasterBand(1)
    heights = band.ReadAsArray(x0, y0, x1 - x0, y1 - y0)
    dataset = None
    pad = ((y0 - top, bottom - y1), (x0 - first, last - x1))
    if any(any(side) for side in pad):
        heights = np.pad(heights, pad, mode="edge")
    # Each position's place in the set once clamped to it, and whether a tile covers that place.
    ys = np.clip(np.arange(top, bottom), 0, set_height - 1)
    xs = np.clip(np.arange(first, last), 0, set_width - 1)
    covered = np.zeros(heights.shape, dtype=bool)
    for _path, c, w_row, w, h in covering:
        covered |= ((ys >= w_row) & (ys < w_row + h))[:, None] & ((xs >= c) & (xs < c + w))[None, :]
    if not covered.all():
        own_y = np.clip(np.arange(-above, height + below), 0, height - 1) + above
        own_x = np.clip(np.arange(-left, width + right), 0, width - 1) + left
        heights = np.where(covered, heights, heights[own_y[:, None], own_x[None, :]])
    if heights.dtype == np.float64:
        heights = heights.astype(np.float32)
    return np.ascontiguousarray(heights)


def _in_worker():
    """Whether this runs in a Dask worker's process (distributed), rather than in the caller's."""
    try:
        from distributed import get_worker

        get_worker()
    except (ImportError, ValueError):
        return False
    return True


def _size_block_cache(gdal, band, width):
    """In a Dask worker's process, GDAL's block cache at the size a read of `width` columns of
    `band` needs: two rows of its blocks across the window (a read keeps a row of blocks across its
    rows), at least 16 MiB, rather than GDAL's default of 5% of the machine's memory. Each task reads
    its window once; a large cache only makes every read take fresh memory for its blocks. Left
    alone where the user set GDAL_CACHEMAX, and in the calling process (the local schedulers)."""
    if not _in_worker() or gdal.GetConfigOption("GDAL_CACHEMAX") is not None:
        return
    block_width, block_height = band.GetBlockSize()
    across = -(-width // max(block_width, 1)) + 1
    need = 2 * across * block_width * block_height * max(gdal.GetDataTypeSize(band.DataType) // 8, 1)
    size = max(need, 16 * 1024 * 1024)
    if gdal.GetCacheMax() != size:
        gdal.SetCacheMax(size)


# Per thread of a worker's process: the last window's heights and normal map, used again by the next
# task of the same shape rather than taking (and faulting in) fresh memory for each, and the dataset
# of the file it read.
_BUFFERS = threading.local()


def _kept(kind, key):
    """The buffer of `kind` kept for `key` on this thread, or None."""
    kept = getattr(_BUFFERS, kind, None)
    return kept[1] if kept is not None and kept[0] == key else None


def _keep(kind, key, array):
    """Keeps `array` as this thread's buffer of `kind` for `key`, in a worker's process only: the
    caller's process (local schedulers) keeps nothing once the call returns."""
    if _in_worker():
        setattr(_BUFFERS, kind, (key, array))
    return array


def _opened(gdal, path):
    """The file opened by GDAL: in a worker, the dataset this thread opened for the last window, while
    the file is the same (its name, size, time of change and inode), so that the windows of one raster
    that a thread converts one after another do not open it each (a dataset is used by one thread at
    a time); elsewhere opened afresh."""
    if not _in_worker():
        return gdal.Open(path)
    status = os.stat(path)
    key = (path, status.st_size, status.st_mtime_ns, status.st_ino)
    dataset = _kept("dataset", key)
    if dataset is None:
        setattr(_BUFFERS, "dataset", None)  # the last one closed before another opens
        dataset = _keep("dataset", key, gdal.Open(path))
    return dataset


def _read_direct(gdal, direct, set_size, column, row, width, height, reach):
    """The heights of a tile and of the pixels beyond it that it reads, from the one file they lie in
    (`direct`: its path and the set's pixel at its origin), in one read into the window's buffer;
    beyond the set's edges the set's nearest pixel (clamp)."""
    path, file_column, file_row = direct
    set_width, set_height = set_size
    left, above, right, below = reach
    top, bottom, first, last = row - above, row + height + below, column - left, column + width + right
    x0, y0 = max(first, 0), max(top, 0)
    x1, y1 = min(last, set_width), min(bottom, set_height)
    dataset = _opened(gdal, path)
    band = dataset.GetRasterBand(1)
    from osgeo import gdal_array  # type: ignore[import]

    _size_block_cache(gdal, band, x1 - x0)
    kind = np.dtype(gdal_array.GDALTypeCodeToNumericTypeCode(band.DataType))
    shape = (bottom - top, last - first)
    heights = _kept("heights", (shape, kind))
    if heights is None:
        heights = _keep("heights", (shape, kind), np.empty(shape, dtype=kind))
    inside = heights[y0 - top:y1 - top, x0 - first:x1 - first]
    band.ReadAsArray(x0 - file_column, y0 - file_row, x1 - x0, y1 - y0, buf_obj=inside)
    dataset = None
    # Beyond the set's edges: its nearest pixel, columns first, then whole rows (as numpy's "edge").
    if x0 > first:
        heights[y0 - top:y1 - top, :x0 - first] = inside[:, :1]
    if last > x1:
        heights[y0 - top:y1 - top, x1 - first:] = inside[:, -1:]
    if y0 > top:
        heights[:y0 - top] = heights[y0 - top]
    if bottom > y1:
        heights[y1 - top:] = heights[y1 - top - 1]
    if heights.dtype == np.float64:
        heights = heights.astype(np.float32)
    return heights


def _georeferencing(gdal, transform, projection, column, row):
    """The bytes of a one-pixel GeoTIFF at the tile's place, whose tags the tile's normal map takes:
    the georeferencing exactly as GDAL writes it for the grid and coordinate system."""
    name = f"/vsimem/quilvane-{uuid.uuid4().hex}.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(name, 1, 1, 1, gdal.GDT_Byte)
    try:
        dataset.SetGeoTransform((transform[0] + column * transform[1], transform[1], 0.0,
                                 transform[3] + row * transform[5], 0.0, transform[5]))
        dataset.SetProjection(projection)
        dataset = None
        handle = gdal.VSIFOpenL(name, "rb")
        try:
            gdal.VSIFSeekL(handle, 0, 2)
            size = gdal.VSIFTellL(handle)
            gdal.VSIFSeekL(handle, 0, 0)
            return bytes(gdal.VSIFReadL(1, size, handle))
        finally:
            gdal.VSIFCloseL(handle)
    finally:
        dataset = None
        gdal.Unlink(name)


def _write_tile(gdal, path, normals, transform, projection, column, row, compression, georeferencing):
    """The tile's normal map as a tiled GeoTIFF at the tile's place, written beside (a temporary name)
    and renamed, so that no half-written tile stands where a good one stood: with the command line's
    own TIFF encoder (libdeflate, on the worker's thread) and the tags of `georeferencing`, or with
    GDAL's where this build writes no TIFF (None)."""
    if georeferencing is None:
        return _write_tile_gdal(gdal, path, normals, transform, projection, column, row, compression)
    temporary = f"{path}.{uuid.uuid4().hex[:8]}.part"
    try:
        _quilvane.write_geotiff(temporary, normals, georeferencing, -1 if compression is None else compression, 1)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def _write_tile_gdal(gdal, path, normals, transform, projection, column, row, compression):
    rows, columns, channels = normals.shape
    kind = gdal.GDT_Byte if normals.dtype == np.uint8 else gdal.GDT_UInt16
    temporary = f"{path}.{uuid.uuid4().hex[:8]}.part"
    # Deflate at a fast level unless told otherwise, as the command line writes TIFFs.
    options = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "PHOTOMETRIC=RGB"]
    if compression == 0:
        options.append("COMPRESS=NONE")
    else:
        # The predictor at 16 bits only, as the command line's TIFFs: 8-bit normals gain little by it.
        options += ["COMPRESS=DEFLATE", f"ZLEVEL={compression or 1}"] + (["PREDICTOR=2"] if kind != gdal.GDT_Byte else [])
    if channels == 4:
        options.append("ALPHA=NON-PREMULTIPLIED")  # marked as alpha, as the command line marks it
    try:
        out = gdal.GetDriverByName("GTiff").Create(temporary, columns, rows, channels, kind, options=options)
        out.SetGeoTransform((transform[0] + column * transform[1], transform[1], 0.0,
                             transform[3] + row * transform[5], 0.0, transform[5]))
        out.SetProjection(projection)
        # The entries as they lie, in one call: the file's pixels are interleaved too.
        out.WriteRaster(0, 0, columns, rows, np.ascontiguousarray(normals).tobytes(), band_list=list(range(1, channels + 1)),
                        buf_pixel_space=channels * normals.itemsize, buf_line_space=columns * channels * normals.itemsize,
                        buf_band_space=normals.itemsize)
        out.FlushCache()
        out = None
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise

