"""quilvane.convert: the one-file form, with the command line's files and messages."""

import os
import pathlib

import numpy as np
import pytest

import quilvane
from conftest import terrain, write_raster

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
    ({"pixel_size": "near"}, TypeError, "pixel_size must be"),
])
def test_mistakes_in_the_call_are_python_errors(tmp_path, options, kind, words):
    with pytest.raises(kind) as refused:
        quilvane.convert(EXAMPLE, tmp_path / "n.bmp", **options)
    assert words in str(refused.value)
    assert not (tmp_path / "n.bmp").exists()


def test_a_name_that_is_no_name_is_a_type_error(tmp_path):
    with pytest.raises(TypeError, match="heightmap must be a file name"):
        quilvane.convert(3, tmp_path / "n.bmp")


@pytest.mark.parametrize("args,options", [
    (["--nodata", "0", "--pixel-size", "2,3", "--write", "rgba"], {"nodata": 0, "pixel_size": (2, 3), "write": "rgba"}),
    (["--nodata", "nan", "--pixel-size", "0.5"], {"nodata": float("nan"), "pixel_size": 0.5}),
    (["--heights", "values", "--scale", "100", "--nodata", "none"], {"heights": "values", "scale": 100, "nodata": "none"}),
    (["--heights", "normalised", "--edges", "clamp"], {"heights": "normalised", "edges": "clamp"}),
])
def test_terrain_options_as_the_command_lines(cli, tmp_path, args, options):
    heights = terrain((40, 50), np.float32)
    heights[3:6, 7:9] = 0
    if "nan" in args:
        heights[20, 30] = np.nan
    height_map = write_raster(tmp_path / "h.tif", heights)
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
