"""quilvane.convert: the one-file form, with the command line's files and messages."""

import os
import pathlib

import numpy as np
import pytest

import quilvane
from conftest import needs_format, terrain, write_raster

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "heightmap.bmp"


# The command line's options, and the same as convert's keywords.
CASES = [
    ("bmp", "bmp", ["--scale", "0.5"], {"scale": "0.5"}),
    ("bmp", "bmp", ["--read", "byte", "--write", "rgba", "--axes", "directx"],
     {"read": "byte", "write": "rgba", "axes": "directx"}),
    ("png", "png", ["--scale", "0.25", "--edges", "clamp"], {"scale": 0.25, "edges": "clamp"}),
    ("png", "tif", ["--depth", "16", "--axes", "opengl", "--compression", "0"],
     {"depth": 16, "axes": "opengl", "compression": 0}),
    ("tif", "png", ["--scale", "-1e-2", "--write", "rgba"], {"scale": "-1e-2", "write": "rgba"}),
    ("bmp", "png", ["--kernel", "sobel5", "--edges", "clamp"], {"kernel": "sobel5", "edges": "clamp"}),
    ("tif", "tif", ["--kernel", "horn", "--depth", "16"], {"kernel": "horn", "depth": 16}),
]


@pytest.mark.parametrize("source,target,args,options", CASES)
def test_the_files_the_command_line_writes(cli, tmp_path, source, target, args, options):
    if source == "bmp":
        height_map = EXAMPLE
    else:
        height_map = write_raster(tmp_path / f"h.{source}", terrain((61, 83), np.uint16 if source == "png" else np.float32))
    cli(*args, height_map, tmp_path / f"cli.{target}")

    quilvane.convert(height_map, tmp_path / f"py.{target}", **options)

    assert (tmp_path / f"py.{target}").read_bytes() == (tmp_path / f"cli.{target}").read_bytes()


@pytest.mark.parametrize("name", [str, os.fsencode, pathlib.Path])
def test_names_as_str_bytes_or_paths(tmp_path, name):
    quilvane.convert(name(str(EXAMPLE)), name(str(tmp_path / "n.bmp")), scale=2)
    assert (tmp_path / "n.bmp").stat().st_size > 54


@pytest.mark.parametrize("case,args,options", [
    ("missing", [], {}),
    ("example", ["--depth", "16"], {"depth": 16}),
    ("example", ["--scale", "1,5x"], {"scale": "1,5x"}),
    ("example", ["--scale", "0"], {"scale": 0}),
    ("example", ["--channel", "alpha"], {"channel": "alpha"}),
])
def test_failures_raise_the_command_lines_message_and_keep_the_old_file(cli, tmp_path, case, args, options):
    height_map = tmp_path / "missing.bmp" if case == "missing" else EXAMPLE
    old = tmp_path / "old.bmp"
    old.write_bytes(b"kept")
    failed = cli(*args, height_map, old, check=False)
    assert failed.returncode == 1

    with pytest.raises(quilvane.Error) as error:
        quilvane.convert(height_map, old, **options)

    assert str(error.value) == failed.stderr.strip()
    assert old.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.bmp"]


@pytest.mark.parametrize("options,kind,words", [
    ({"read": "bytes"}, ValueError, "read must be 'rgb' or 'byte'"),
    ({"compression": 10}, ValueError, "compression must be"),
    # A text is the command line's (pixel_size='2,3' as --pixel-size 2,3), so a wrong one is a wrong value.
    ({"pixel_size": "near"}, ValueError, "pixel_size must be"),
])
def test_mistakes_in_the_call_are_python_errors(tmp_path, options, kind, words):
    with pytest.raises(kind) as refused:
        quilvane.convert(EXAMPLE, tmp_path / "n.bmp", **options)
    assert words in str(refused.value)
    assert not (tmp_path / "n.bmp").exists()


def test_true_slopes_excludes_the_scale_and_the_pixel_size(tmp_path):
    for options in ({"scale": 2}, {"pixel_size": 3}):
        with pytest.raises(ValueError, match=f"^true_slopes excludes {next(iter(options))}$"):
            quilvane.convert(EXAMPLE, tmp_path / "n.bmp", true_slopes=True, **options)
    assert not (tmp_path / "n.bmp").exists()


def test_a_name_that_is_no_name_is_a_type_error(tmp_path):
    with pytest.raises(TypeError, match="heightmap must be a file name"):
        quilvane.convert(3, tmp_path / "n.bmp")


@pytest.mark.parametrize("args,options", [
    (["--nodata", "0", "--pixel-size", "2,3", "--write", "rgba"], {"nodata": 0, "pixel_size": (2, 3), "write": "rgba"}),
    (["--nodata", "nan", "--pixel-size", "0.5"], {"nodata": float("nan"), "pixel_size": 0.5}),
    (["--heights", "values", "--scale", "100", "--nodata", "none"], {"heights": "values", "scale": 100, "nodata": "none"}),
    (["--heights", "normalised", "--edges", "clamp"], {"heights": "normalised", "edges": "clamp"}),
    # The command line's texts, read by the same parsers.
    (["--nodata", "0", "--pixel-size", "2,3"], {"nodata": "0", "pixel_size": "2,3"}),
    (["--true-slopes", "--write", "rgba"], {"true_slopes": True, "write": "rgba"}),
    (["--true-slopes", "--nodata", "none"], {"true_slopes": True, "nodata": "none"}),
])
def test_terrain_options_as_the_command_lines(cli, tmp_path, args, options):
    from rasterio.crs import CRS
    from rasterio.transform import from_origin

    heights = terrain((40, 50), np.float32) * 100
    heights[3:6, 7:9] = 0
    if "nan" in args:
        heights[20, 30] = np.nan
    height_map = write_raster(tmp_path / "h.tif", heights, crs=CRS.from_epsg(32633), nodata=0,
                              transform=from_origin(500000, 4600000, 30, 30))
    cli(*args, height_map, tmp_path / "cli.png")
    quilvane.convert(height_map, tmp_path / "py.png", **options)
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()


@pytest.mark.parametrize("shape", ["50x40:u16le", (50, 40, "u16le"), (50, 40)])
def test_a_raw_height_map_as_the_command_line_reads_it(cli, tmp_path, shape):
    raw = tmp_path / "h.raw"
    terrain((40, 50), np.uint16).astype("<u2").tofile(raw)
    done = cli("--raw", "50x40:u16le", raw, tmp_path / "cli.png", check=False)
    try:
        quilvane.convert(raw, tmp_path / "py.png", raw=shape)
    except quilvane.Error as error:
        assert done.returncode == 1 and str(error) == done.stderr.strip()
    else:
        assert done.returncode == 0 and (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()


@pytest.mark.parametrize("raw", ["50x", "0x4", "4x4:u32", (4,), (4, 4, "s8"), 5])
def test_a_raw_shape_that_is_no_shape_is_refused(tmp_path, raw):
    with pytest.raises((ValueError, TypeError), match="raw must be"):
        quilvane.convert(EXAMPLE, tmp_path / "n.bmp", raw=raw)


def python_words(message):
    """The command line's message as Python says it: the keywords for the options, and the period
    appended where the message's last character sorts after it."""
    message = message[:-1] if message.endswith(".") else message
    for option, keyword in [("--pixel-size X[,Y]", "pixel_size=X or (X, Y)"),
                            ("--raw WIDTHxHEIGHT[:u8|u16le|u16be|f32le]",
                             "raw='WIDTHxHEIGHT[:u8|u16le|u16be|f32le]' or (width, height[, kind])"),
                            ("--max-memory", "max_memory")]:
        message = message.replace(option, keyword)
    return message + "." if message[-1] > "." else message


@pytest.mark.parametrize("name,size,args,options,keyword", [
    ("h.bmp", None, ["--pixel-size", "auto"], {"pixel_size": "auto"}, "pixel_size=X or (X, Y)"),
    ("h.raw", 1000, [], {}, "raw='WIDTHxHEIGHT"),
    ("h.raw", 1000, ["--raw", "10x10"], {"raw": "10x10"}, None),
])
def test_messages_name_the_keywords_not_the_command_lines_options(cli, tmp_path, name, size, args, options, keyword):
    height_map = tmp_path / name
    height_map.write_bytes(EXAMPLE.read_bytes() if size is None else (bytes(range(256)) * 4)[:size])
    failed = cli(*args, height_map, tmp_path / "cli.png", check=False)
    assert failed.returncode == 1

    with pytest.raises(quilvane.Error) as error:
        quilvane.convert(height_map, tmp_path / "py.png", **options)

    assert str(error.value) == python_words(failed.stderr.strip())
    assert " --" not in str(error.value)
    assert keyword is None or keyword in str(error.value)


@pytest.mark.parametrize("options,kind,words", [
    ({"axes": None}, ValueError, "axes must be 'rows', 'opengl' or 'directx', not None"),
    ({"read": None}, ValueError, "read must be 'rgb' or 'byte', not None"),
    ({"heights": 1}, ValueError, "heights must be 'auto', 'normalised' or 'values', not 1"),
    ({"write": b"rgb"}, ValueError, "write must be 'rgb' or 'rgba', not b'rgb'"),
    ({"max_memory": "much"}, ValueError, "max_memory must be None, a number of bytes, or a size such as"),
    ({"max_memory": -5}, ValueError, "max_memory must be"),
    ({"max_memory": (1,)}, TypeError, "max_memory must be"),
    ({"pixel_size": np.array([1.0, 2.0, 3.0])}, TypeError, "pixel_size must be a number or a pair"),
])
def test_arguments_of_another_type_are_one_line_errors(tmp_path, options, kind, words):
    with pytest.raises(kind) as refused:
        quilvane.convert(EXAMPLE, tmp_path / "n.bmp", **options)
    assert str(refused.value).startswith(words) and "\n" not in str(refused.value)
    assert not (tmp_path / "n.bmp").exists()


def test_a_0_d_numpy_pixel_size_is_a_number(tmp_path):
    height_map = write_raster(tmp_path / "h.tif", terrain((40, 50), np.float32) * 100)
    quilvane.convert(height_map, tmp_path / "plain.png", pixel_size=2.5)
    quilvane.convert(height_map, tmp_path / "zero_d.png", pixel_size=np.array(2.5))
    quilvane.convert(height_map, tmp_path / "pair.png", pixel_size=(np.array(2.5), np.float64(2.5)))
    assert (tmp_path / "zero_d.png").read_bytes() == (tmp_path / "plain.png").read_bytes()
    assert (tmp_path / "pair.png").read_bytes() == (tmp_path / "plain.png").read_bytes()


# Decoders check their need against the budget before decoding; the
# command line takes the same as --max-memory.
@pytest.mark.parametrize("max_memory,text", [("1M", "1M"), (1 << 20, "1048576"), ("1.5 MiB", "1.5M")])
def test_max_memory_refuses_a_held_picture_past_it_before_decoding(cli, tmp_path, max_memory, text):
    import time

    # A 1024² WebP is decoded whole: several MiB of pixels and buffers.
    needs_format("WebP")
    raw = tmp_path / "h.raw"
    terrain((1024, 1024), np.uint16).astype("<u2").tofile(raw)
    quilvane.convert(raw, tmp_path / "h.webp", compression=0)
    old = tmp_path / "old.png"
    old.write_bytes(b"kept")
    failed = cli("--max-memory", text, tmp_path / "h.webp", tmp_path / "cli.png", check=False)
    assert failed.returncode == 1 and failed.stderr.strip().endswith(": --max-memory.")

    started = time.monotonic()
    with pytest.raises(quilvane.Error) as refused:
        quilvane.convert(tmp_path / "h.webp", old, max_memory=max_memory)
    assert time.monotonic() - started < 0.5
    assert str(refused.value) == python_words(failed.stderr.strip())
    assert str(refused.value).endswith(": max_memory.")
    assert old.read_bytes() == b"kept"
    # Enough, or no limit: converted.
    for enough in ("64M", 0, "none"):
        quilvane.convert(tmp_path / "h.webp", tmp_path / "n.png", max_memory=enough)


@pytest.mark.parametrize("infinity", [float("-inf"), float("inf")])
def test_infinite_nodata_marks_missing_heights(cli, tmp_path, infinity):
    heights = terrain((40, 50), np.float32)
    heights[[0, 7, 20, 39], [0, 30, 49, 2]] = np.nan
    write_raster(tmp_path / "nan.tif", heights)
    quilvane.convert(tmp_path / "nan.tif", tmp_path / "nan.png", nodata=float("nan"), write="rgba")
    heights[np.isnan(heights)] = infinity
    write_raster(tmp_path / "inf.tif", heights)
    # Named in the call, and the file's own (GDAL_NODATA "-inf"), as the command line takes them.
    write_raster(tmp_path / "own.tif", heights, nodata=infinity)
    quilvane.convert(tmp_path / "inf.tif", tmp_path / "inf.png", nodata=infinity, write="rgba")
    quilvane.convert(tmp_path / "own.tif", tmp_path / "own.png", write="rgba")
    cli("--nodata", str(infinity), "--write", "rgba", tmp_path / "inf.tif", tmp_path / "cli.png")
    for name in ("inf.png", "own.png", "cli.png"):
        assert (tmp_path / name).read_bytes() == (tmp_path / "nan.png").read_bytes(), name


@pytest.mark.parametrize("alpha", [None, "height", "mask"])
def test_alpha_as_the_command_line_and_normal_map_give_it(cli, tmp_path, alpha):
    # Heights in metres around sea level: the default alpha is the mask.
    heights = np.add.outer(np.linspace(-0.5, 1.5, 30), np.linspace(0, 0.3, 40)).astype(np.float32)
    write_raster(tmp_path / "h.tif", heights)
    quilvane.convert(tmp_path / "h.tif", tmp_path / "py.png", write="rgba", edges="clamp", alpha=alpha)
    cli("--write", "rgba", "--edges", "clamp", *(["--alpha", alpha] if alpha else []), tmp_path / "h.tif",
        tmp_path / "cli.png")
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()
    from PIL import Image
    entries = np.asarray(Image.open(tmp_path / "py.png"))
    assert np.array_equal(quilvane.normal_map(heights, write="rgba", edges="clamp", alpha=alpha), entries)
    if alpha == "height":
        assert entries[..., 3].min() == 0 and entries[..., 3].max() == 255
        assert len(np.unique(entries[..., 3])) > 2
    else:
        assert (entries[..., 3] == 255).all()
