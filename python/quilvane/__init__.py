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


def normal_map(heights, *, scale=1, axes="rows", edges="wrap", kernel="forward", depth=8, write="rgb",
               channel=None, nodata=None, pixel_size=None, threads=0, out=None, row_above=None, column_right=None,
               halo=None, max_memory=None, alpha=None):
    """The normal map of heights in memory, as an array (rows, columns, 3 or 4) in picture order.

    heights: a 2-D array (rows from the top of the picture) of uint8 or uint16 (fractions of their
        range, as a height map's samples), int16 or float32 (heights in their own units), in the
        machine's byte order; or 3-D (rows, columns, channels) with 1 to 4 channels (grey, grey and
        alpha, RGB, RGBA), the height taken from `channel`. Any strides, negative ones included: the
        array is read where it lies, never copied. Other types raise TypeError (nothing is converted
        implicitly: heights.astype(numpy.float32) for float64 heights).
    out: an array to write into: uint8 or uint16 as `depth` says, of shape (rows, columns, 3 or 4),
        each row's entries side by side (a C-contiguous array, or a slice of rows of one).
    row_above, column_right: the heights just beyond the block (the row above its top row and the
        column right of its last column, 1-D of the heights' type), for a block of a larger raster;
        None lets `edges` and `nodata` give them. Forward's only: every kernel reads `halo`.
    halo: the number of rows and columns all round the block that `heights` holds beyond it, as the
        neighbours its pixels read (at least the kernel's reach: 1, or 2 for sobel5), for a block of
        a larger raster; the result has the block's shape. None: `heights` is the block, its
        neighbours beyond its edges given by `edges`. quilvane.dask passes halos.

    The options are the command line's, under the same names; a number for a scale is rounded to
    the nearest 32-bit float (0.1 and '0.1' give the same bytes). nodata=None: no missing heights
    (an array names none of its own); a missing pixel gets the flat normal and alpha 0, its
    neighbours take themselves in its place. A function for pixel_size is given the row counted from
    the top. max_memory limits what the call allocates (the result, unless `out` is given); None: no
    limit, since the caller holds the heights. The interpreter is released while the core works,
    and Ctrl-C stops a conversion started from the main thread.

    Raises quilvane.Error with the command line's messages: quilvane.ConversionError (a
    ValueError) where the arithmetic refuses ('Invalid floating point operation.' for a scale of
    0, a height that is not a finite number).
    """
    return _quilvane.normal_map(heights, _given(normal_map, locals()), out, row_above, column_right, halo)


def convert(heightmap, normalmap, *, scale="1", read="rgb", write="rgb", axes="rows", edges="wrap",
            kernel="forward", channel=None, depth=8, compression=None, nodata=None, pixel_size=None, true_slopes=False,
            heights="auto", raw=None, threads=0, max_memory=None, alpha=None):
    """Converts the height map file `heightmap` into the normal map file `normalmap`, as
    `quilvane [OPTIONS] HEIGHTMAP NORMALMAP` does: the same formats (the normal map's by its name),
    bytes, safe replacement of an existing file and messages (raised as quilvane.Error;
    quilvane.FileError, an OSError, for a file that cannot be opened, read or written, its
    filename the height map's or the normal map's; quilvane.ConversionError, a ValueError, where
    the arithmetic refuses). File names may be str, bytes or path-like.

    The options are the command line's, under the same names, read by the same parsers; a number
    for a scale is rounded to the nearest 32-bit float. nodata=None takes the file's own missing
    value where it names one; max_memory=None the command line's default (1 GiB).

    Ctrl-C (from the main thread) stops the conversion at any stage, reading, computing or
    encoding, within a fraction of a second: the existing normal map stays as it was, no temporary
    file is left, and KeyboardInterrupt is raised.
    """
    try:
        _quilvane.convert(heightmap, normalmap, _given(convert, locals()))
    except FileError as error:
        error.filename = _os.fspath(_failed_file(error.errno, heightmap, normalmap))
        raise


# The keywords of normal_map that are data, not options: passed to the core as they are.
_DATA = ("out", "row_above", "column_right", "halo")


def _given(function, arguments):
    """The options of a call that differ from the function's defaults, as the command line's options
    given: what the core's table of options reads, which also supplies the defaults."""
    defaults = function.__kwdefaults__
    return {name: value for name, value in arguments.items()
            if name in defaults and name not in _DATA and not _is_default(value, defaults[name])}


def _is_default(value, default):
    if value is default:
        return True
    if type(value) is not type(default):
        return False
    try:
        return bool(value == default)
    except (TypeError, ValueError):
        return False


def _options_paragraph(function):
    """The options of `function` ('convert', 'normal_map' or 'dask') from the core's table: each
    with what Python takes and the command line's help."""
    import textwrap

    lines = ["Options (declared once, with the command line's; `quilvane --help` says more):"]
    for row in _quilvane.options():
        if function not in row["scopes"]:
            continue
        text = f"{row['keyword']}: {row['python']}. {row['help']}"
        lines.append(textwrap.fill(text, 96, initial_indent="    ", subsequent_indent="        "))
    return "\n".join(lines)


def _with_options(function, scope):
    """Appends the options paragraph to the docstring of `function`."""
    if function.__doc__ is not None:
        function.__doc__ = function.__doc__.rstrip() + "\n\n    " + _options_paragraph(scope).replace("\n", "\n    ") + "\n"
    return function


_with_options(normal_map, "normal_map")
_with_options(convert, "convert")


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
