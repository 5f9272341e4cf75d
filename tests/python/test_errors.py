"""The errors as a hierarchy: quilvane.Error at the root; quilvane.FileError, also an OSError with errno
and the file it concerns; quilvane.ConversionError, also a ValueError, for the arithmetic's refusals.
Every message stays the command line's, word for word."""

import errno
import os
import pathlib
import pickle
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest

import quilvane
import quilvane.dask

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "heightmap.bmp"


def test_the_classes_and_their_bases():
    assert quilvane.FileError.__mro__[1:3] == (quilvane.Error, OSError)
    assert quilvane.ConversionError.__mro__[1:3] == (quilvane.Error, ValueError)
    for kind in (quilvane.Error, quilvane.FileError, quilvane.ConversionError):
        assert kind.__module__ == "quilvane" and getattr(quilvane, kind.__name__) is kind
        assert kind.__name__ in quilvane.__all__
    assert quilvane._quilvane.Error is quilvane.Error


# What the files are, which message the command line gives, and which of the
# two files (h: the height map, n: the normal map) the error names.
FILE_CASES = [
    ("a missing height map", "missing.bmp", "n.png", "File not found.", errno.ENOENT, "h"),
    ("a height map in a missing folder", "no/h.bmp", "n.png", "Invalid filename.", errno.ENOENT, "h"),
    ("a normal map in a missing folder", EXAMPLE, "no/n.png", "Invalid filename.", errno.ENOENT, "n"),
    ("a folder for the height map", "folder", "n.png", "File access denied.", errno.EACCES, "h"),
    ("a folder for the normal map", EXAMPLE, "folder", "File access denied.", errno.EACCES, "n"),
    ("a height map that ends in its header", "short.bmp", "n.png", "Read beyond end of file.", None, "h"),
]


@pytest.mark.parametrize("case,height_map,normal_map,message,number,which", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_file_errors_are_os_errors_naming_their_file(cli, tmp_path, case, height_map, normal_map, message, number,
                                                     which):
    (tmp_path / "folder").mkdir()
    (tmp_path / "short.bmp").write_bytes(EXAMPLE.read_bytes()[:30])
    height_map, normal_map = tmp_path / height_map, tmp_path / normal_map
    assert cli(height_map, normal_map, check=False).stderr.strip() == message

    with pytest.raises(OSError) as raised:
        quilvane.convert(height_map, normal_map)

    error = raised.value
    assert type(error) is quilvane.FileError
    assert (str(error), error.strerror, error.errno) == (message, message, number)
    assert error.filename == str(height_map if which == "h" else normal_map)
    assert not (tmp_path / "n.png").exists()
    # As a worker of a cluster sends it back.
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.errno, copy.filename) == (type(error), message, number, error.filename)


def test_the_file_name_is_given_back_as_it_was_given(tmp_path):
    for name in (str(tmp_path / "missing.bmp"), os.fsencode(tmp_path / "missing.bmp")):
        with pytest.raises(quilvane.FileError) as raised:
            quilvane.convert(name, tmp_path / "n.png")
        assert raised.value.filename == name


# The system's limits, in a child interpreter: a file size limit makes the
# normal map's writing fail as a full disk does (EFBIG, told as "Disk full"),
# and no descriptor left makes the height map's opening fail.
LIMIT_CASES = [
    ("RLIMIT_FSIZE", 4096, "Disk full.", errno.ENOSPC, "n"),
    ("RLIMIT_NOFILE", 0, "Too many open files.", errno.EMFILE, "h"),
]


@pytest.mark.parametrize("limit,value,message,number,which", LIMIT_CASES, ids=[c[0] for c in LIMIT_CASES])
def test_the_systems_limits_are_file_errors(tmp_path, limit, value, message, number, which):
    normal_map = tmp_path / "n.bmp"
    script = f"""
import resource, signal, sys, os, threading
import quilvane
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
value = {value} or len(os.listdir("/proc/self/fd")) - 1
resource.setrlimit(resource.{limit}, (value, resource.getrlimit(resource.{limit})[1]))
try:
    quilvane.convert(sys.argv[1], sys.argv[2])
except OSError as error:
    print(type(error).__name__, error.errno, error.filename, str(error), sep="|")
"""
    done = subprocess.run([sys.executable, "-c", script, str(EXAMPLE), str(normal_map)], capture_output=True,
                          text=True, timeout=60)
    assert done.stdout.strip().split("|") == ["FileError", str(number), str(EXAMPLE if which == "h" else normal_map),
                                              message], done.stderr
    assert list(tmp_path.iterdir()) == []


# The arithmetic's refusals, from every entry point: ConversionError, a ValueError.
HEIGHTS = np.array([[0, 255], [255, 0]], np.uint8)
CONVERSION_CASES = [
    ("a scale of 0", lambda folder: quilvane.normal_map(HEIGHTS, scale=0), "Invalid floating point operation."),
    ("a scale that is no number", lambda folder: quilvane.normal_map(HEIGHTS, scale="1,5x"),
     "'1,5x' is not a valid floating point value."),
    ("a scale past a float", lambda folder: quilvane.normal_map(HEIGHTS, scale=1e39), "Floating point overflow."),
    ("a scale of 0 for a file", lambda folder: quilvane.convert(EXAMPLE, folder / "n.png", scale="0"),
     "Invalid floating point operation."),
    ("a height that is not finite", lambda folder: quilvane.normal_map(np.array([[0, np.inf]], np.float32)),
     "Height map has a height that is not a finite number at column 1, row 0 (counted from 0 at the top left)"),
    ("a height that is not finite, on Dask",
     lambda folder: quilvane.dask.normal_map(da.from_array(np.array([[0, 0, 0, np.nan]], np.float32),
                                                           chunks=2)).compute(),
     "Height map has a height that is not a finite number at column 3, row 0 (counted from 0 at the top left)"),
]


@pytest.mark.parametrize("case,call,message", CONVERSION_CASES, ids=[c[0] for c in CONVERSION_CASES])
def test_the_arithmetics_refusals_are_value_errors(tmp_path, case, call, message):
    with pytest.raises(ValueError) as raised:
        call(tmp_path)
    assert type(raised.value) is quilvane.ConversionError
    assert str(raised.value) == message
    assert pickle.loads(pickle.dumps(raised.value)).args == raised.value.args


def test_other_refusals_stay_plain_errors(tmp_path):
    for call in (lambda: quilvane.convert(EXAMPLE, tmp_path / "n.bmp", depth=16),
                 lambda: quilvane.convert(EXAMPLE, tmp_path / "n.bmp", channel="alpha"),
                 lambda: quilvane.normal_map(HEIGHTS, max_memory=10)):
        with pytest.raises(quilvane.Error) as raised:
            call()
        assert type(raised.value) is quilvane.Error
        assert not isinstance(raised.value, (OSError, ValueError))
