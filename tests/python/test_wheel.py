"""The Python package as pip users get it: `python3 -m build --no-isolation --wheel` makes a wheel with the
project's CMake (here reusing this build's extension through QUILVANE_CMAKE_BUILD_DIR, so that no second
build of the core runs), and pip installs it offline into a fresh virtual environment made with
--system-site-packages (Debian's numpy), where it imports and converts as the command line does."""

import os
import pathlib
import subprocess
import sys
import zipfile

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = SOURCE / "examples" / "heightmap.bmp"


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    build = os.environ.get("QUILVANE_BUILD_DIR")
    if not build:
        pytest.skip("QUILVANE_BUILD_DIR names the build (ctest sets it)")
    pytest.importorskip("build", reason="python3-build makes the wheel")
    out = tmp_path_factory.mktemp("dist")
    environment = dict(os.environ, QUILVANE_CMAKE_BUILD_DIR=build)
    environment.pop("PYTHONPATH", None)
    done = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir", str(out),
                           str(SOURCE)], capture_output=True, text=True, env=environment, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    wheels = list(out.glob("quilvane-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_the_wheel_holds_the_package_its_stubs_and_the_extension(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    package = {name for name in names if name.startswith("quilvane/")}
    extension = [name for name in package if name.startswith("quilvane/_quilvane.") and name.endswith(".so")]
    assert len(extension) == 1
    assert package == {"quilvane/__init__.py", "quilvane/dask.py", "quilvane/_tiles.py", "quilvane/__init__.pyi", "quilvane/dask.pyi",
                       "quilvane/_quilvane.pyi", "quilvane/py.typed", *extension}
    # A wheel for this interpreter and platform (an extension), of the project's version.
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    assert wheel.name.split("-")[2:4] == [tag, tag]
    import quilvane
    assert wheel.name.split("-")[1] == quilvane.__version__


def test_pip_installs_the_wheel_into_a_fresh_environment_where_it_converts(wheel, tmp_path, cli):
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    venv = tmp_path / "venv"
    # Debian's pip, numpy and dask come from the system's site packages.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True,
                   env=environment)
    python = venv / "bin" / "python"
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet",
                           str(wheel)], capture_output=True, text=True, env=environment, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr

    script = ("import sys, quilvane, quilvane.dask; print(quilvane.__file__); "
              "quilvane.convert(sys.argv[1], sys.argv[2], scale='0.5', depth=16)")
    done = subprocess.run([str(python), "-c", script, str(EXAMPLE), str(tmp_path / "py.png")], capture_output=True,
                          text=True, env=environment, cwd=tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    assert pathlib.Path(done.stdout.strip()).is_relative_to(venv)
    cli("--scale", "0.5", "--depth", "16", EXAMPLE, tmp_path / "cli.png")
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()
