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
