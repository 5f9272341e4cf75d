"""mypy (Debian's mypy) on the stubs: stubtest against the imported module, and a typed caller as a type
checker sees the package. About 40 s (mypy reads numpy's, dask's and xarray's types): labelled slow."""

import os
import pathlib
import subprocess
import sys

import pytest

import quilvane

PACKAGE = pathlib.Path(quilvane.__file__).parent


def test_mypy_sees_the_stubs_as_the_module_is(tmp_path):
    """stubtest compares the stubs with the imported module (defaults and kinds of the wrappers); a typed
    caller checks that a type checker takes the package's stubs and refuses a positional option."""
    pytest.importorskip("mypy")
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE.parent), MYPYPATH="")
    # Its cache goes to the temporary folder (the working directory).
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quilvane"], capture_output=True, text=True,
                          cwd=tmp_path, env=environment)
    assert done.returncode == 0, done.stdout + done.stderr

    caller = tmp_path / "caller.py"
    caller.write_text(
        "import numpy, xarray, quilvane, quilvane.dask\n"
        "normals = quilvane.normal_map(numpy.zeros((2, 2), numpy.uint8), scale='0.5', depth=16)\n"
        "array: xarray.DataArray = quilvane.dask.normal_map(xarray.DataArray(numpy.zeros((2, 2))))\n"
        "try:\n"
        "    quilvane.convert('h.png', 'n.png', axes='opengl')\n"
        "except quilvane.FileError as error:\n"
        "    number: int | None = error.errno\n"
        "quilvane.convert('h.png', 'n.png', 2)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                           str(caller)], capture_output=True, text=True, cwd=tmp_path, env=environment)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "caller.py:8:" in errors[0] and "positional" in errors[0], done.stdout
