"""Quilvane Writer from Python: height maps to normal maps, with exactly the bytes of the command line.

    quilvane.normal_map(heights, ...)        numpy heights in memory -> numpy normals
    quilvane.convert(heightmap, normalmap)   one file to another, as `quilvane HEIGHTMAP NORMALMAP`
    quilvane.dask.normal_map(array, ...)     a Dask array or an xarray DataArray, tile by tile

Every failure of a conversion raises quilvane.Error with the command line's message, or one of its
two subclasses: quilvane.FileError (also an OSError, with errno and filename) for a file that cannot
be opened, read or written, and quilvane.ConversionError (also a ValueError) where the arithmetic
refuses the numbers.
"""

import errno as _errno
import os as _os

from ._quilvane import ConversionError, Error, FileError, __version__
from . import _quilvane

__all__ = ["Error", "FileError", "ConversionError", "normal_map", "convert", "__version__"]


def normal_map(heights, *, scale=1, axes="rows", edges="wrap", depth=8, write="rgb", channel=None,
               nodata=None, pixel_size=None, threads=0, out=None, row_above=None, column_right=None,
               max_memory=None, alpha=None):
    """The normal map of heights in memory, as an array (rows, columns, 3 or 4) in picture order.

    heights: a 2-D array (rows from the top of the picture) of uint8 or uint16 (fractions of their
        range, as a height map's samples), int16 or float32 (heights in their own units), in the
        machine's byte order; or 3-D (rows, columns, channels) with 1 to 4 channels (grey, grey and
        alpha, RGB, RGBA), the height taken from `channel`. Any strides, negative ones included: the
        array is read where it lies, never copied. Other types raise TypeError (nothing is converted
        implicitly: heights.astype(numpy.float32) for float64 heights).
    scale: a text, read as the command line reads --scale ('0.5', '2,5' in a locale with a decimal
        comma), or a number, rounded to the nearest 32-bit float (the core computes with that float:
        0.1 and '0.1' give the same bytes).
    axes: 'rows', 'opengl' or 'directx'; edges: 'wrap' or 'clamp'; write: 'rgb' or 'rgba';
        alpha: what an RGBA result's alpha holds, 'height' (clamped to 0-1) or 'mask' (full where
        the height is present, 0 where it is missing); None: the height for uint8 and uint16
        heights, the mask for int16 and float32 ones (heights in their own units); depth: 8 (uint8 result) or 16 (uint16); channel: None (grey, or blue of a
        colour pixel, as in a file), 'red', 'green', 'blue' or 'alpha'.
    nodata: the value of missing heights (compared with the sample as stored; nan for NaN samples):
        a missing pixel gets the flat normal and alpha 0, its neighbours take themselves in its place.
    pixel_size: the ground distance between pixels in the heights' unit: a number, (x, y), or a
        function of the row (counted from the top) giving (x, y), as a geographic raster's pixels
        narrow toward the poles; None for 1.
    threads: how many threads compute (0: one per core). The interpreter is released meanwhile,
        and Ctrl-C stops a conversion started from the main thread.
    out: an array to write into: uint8 or uint16 as `depth` says, of shape (rows, columns, 3 or 4),
        each row's entries side by side (a C-contiguous array, or a slice of rows of one).
    row_above, column_right: the heights just beyond the block (the row above its top row and the
        column right of its last column, 1-D of the heights' type), for a block of a larger raster;
        None lets `edges` and `nodata` give them. quilvane.dask passes them.
    max_memory: the most the call may allocate (the result, unless `out` is given), a number of
        bytes or a text as the command line's --max-memory takes it ('512M', '2G'); refused before
        anything is allocated. None (or 0, 'none'): no limit, since the caller holds the heights
        and the result's size follows from their shape.

    Raises quilvane.Error with the command line's messages: quilvane.ConversionError (a
    ValueError) where the arithmetic refuses ('Invalid floating point operation.' for a scale of
    0, a height that is not a finite number).
    """
    return _quilvane.normal_map(heights, scale=scale, axes=axes, edges=edges, depth=depth, write=write,
                                channel=channel, nodata=nodata, pixel_size=pixel_size, threads=threads,
                                out=out, row_above=row_above, column_right=column_right,
                                max_memory=max_memory, alpha=alpha)


def convert(heightmap, normalmap, *, scale="1", read="rgb", write="rgb", axes="rows", edges="wrap",
            channel=None, depth=8, compression=None, nodata=None, pixel_size=None, heights="auto", raw=None,
            threads=0, max_memory=None, alpha=None):
    """Converts the height map file `heightmap` into the normal map file `normalmap`, as
    `quilvane [OPTIONS] HEIGHTMAP NORMALMAP` does: the same formats (the normal map's by its name),
    bytes, safe replacement of an existing file and messages (raised as quilvane.Error;
    quilvane.FileError, an OSError, for a file that cannot be opened, read or written, its
    filename the height map's or the normal map's; quilvane.ConversionError, a ValueError, where
    the arithmetic refuses).

    The options are the command line's: scale (a text as --scale, or a number rounded to the
    nearest 32-bit float), read ('rgb' or 'byte'), write, axes, edges, channel, depth (8 or 16),
    compression (None for the fast default, or 0 to 9), threads (0: one per core). nodata: None
    takes the file's own missing value where it names one, a number names it, 'none' has no
    missing heights. pixel_size: None for 1, a number, (x, y), or 'auto' from the file's
    georeferencing (per row for a geographic raster). heights: 'auto' (8- and 16-bit unsigned samples as
    fractions of their range, signed and floating point as heights), 'normalised' or 'values', as
    --heights. raw: a RAW height map's shape as --raw takes it, 'WIDTHxHEIGHT[:u8|u16le|u16be|f32le]', or
    (width, height[, kind]); None for a square of 16-bit little-endian samples. max_memory: the most
    the conversion may hold at once, as --max-memory: a number of bytes or a text ('512M', '2G'),
    0 or 'none' for no limit, None for the command line's default (1 GiB); a height map whose
    decoding would need more is refused before it is decoded. alpha: as --alpha, 'height' or
    'mask'; None for the height with 8- and 16-bit samples, the mask for heights in their own
    units. File names may be str, bytes or
    path-like.

    Ctrl-C (from the main thread) stops the conversion at any stage, reading, computing or
    encoding, within a fraction of a second: the existing normal map stays as it was, no temporary
    file is left, and KeyboardInterrupt is raised.
    """
    try:
        _quilvane.convert(heightmap, normalmap, scale=scale, read=read, write=write, axes=axes, edges=edges,
                          channel=channel, depth=depth, compression=compression, nodata=nodata,
                          pixel_size=pixel_size, heights=heights, raw=raw, threads=threads,
                          max_memory=max_memory, alpha=alpha)
    except FileError as error:
        error.filename = _os.fspath(_failed_file(error.errno, heightmap, normalmap))
        raise


def _failed_file(number, heightmap, normalmap):
    """Which of the two files a file error concerns. The core's message does not say, so: a full
    disk is the normal map's (only it is written); a missing file, a missing folder or a refused
    access is the height map's where the height map cannot be read as it stands now (no such
    file, a folder, no permission to read), else the normal map's; the rest (a height map that
    ends early, too many open files, another I/O error) is the height map's, read from the start
    to the end of the conversion."""
    if number == _errno.ENOSPC:
        return normalmap
    if number in (_errno.ENOENT, _errno.EACCES):
        try:
            readable = not _os.path.isdir(heightmap) and _os.access(heightmap, _os.R_OK)
        except (OSError, ValueError):
            readable = False
        return heightmap if not readable else normalmap
    return heightmap
