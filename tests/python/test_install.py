"""cmake --install puts the package where Debian's interpreter looks (lib/python3/dist-packages
under the prefix), and it works from there alone."""

import os
import subprocess
import sys

import pytest


def test_the_installed_package_imports_and_converts(tmp_path):
    build, cmake = os.environ.get("QUILVANE_BUILD_DIR"), os.environ.get("QUILVANE_CMAKE")
    if not build or not cmake:
        pytest.skip("QUILVANE_BUILD_DIR and QUILVANE_CMAKE name the build (ctest sets them)")
    subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    package = tmp_path / "lib" / "python3" / "dist-packages" / "quilvane"
    names = sorted(p.name for p in package.iterdir())
    extension = [name for name in names if name.startswith("_quilvane.") and name.endswith(".so")]
    assert len(extension) == 1
    # The sources, the extension and what type checkers read (stubs, py.typed).
    assert names == sorted(["__init__.py", "dask.py", "_tiles.py", *extension, "__init__.pyi", "dask.pyi", "_quilvane.pyi",
                            "py.typed"])

    script = ("import numpy, quilvane, quilvane.dask; print(quilvane.__file__); "
              "print(quilvane.normal_map(numpy.array([[0, 255], [255, 0]], numpy.uint8)).tobytes().hex())")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=str(package.parent)))
    where, normals = done.stdout.split()
    assert where == str(package / "__init__.py")
    import numpy
    import quilvane
    assert normals == quilvane.normal_map(numpy.array([[0, 255], [255, 0]], numpy.uint8)).tobytes().hex()
