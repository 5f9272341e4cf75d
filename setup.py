"""Builds the Python package quilvane with the project's CMake: the extension quilvane._quilvane (the
core, the formats and the binding; no window, tests or benchmarks), then the wheel takes it with the
package's Python files, stubs and py.typed from python/quilvane.

The CMake build goes to build-wheel/cmake, or to QUILVANE_CMAKE_BUILD_DIR where that names a folder:
an existing build there (its CMakeCache.txt) is only brought up to date, so a wheel made beside a
developer's build reuses its extension. CMAKE_BUILD_PARALLEL_LEVEL sets the jobs (2 unless given).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent
# A CMake build to reuse, if given.
GIVEN_BUILD = os.environ.get("QUILVANE_CMAKE_BUILD_DIR")
# setuptools' own folders (build, egg-info): in the given CMake build, else
# in build-wheel, apart from the CMake build folder build/ that
# scripts/build.sh makes.
STAGING = pathlib.Path(GIVEN_BUILD).resolve() / "wheel" if GIVEN_BUILD else SOURCE / "build-wheel"


def project_version():
    """The version of the CMake project, which the module also reports as quilvane.__version__."""
    found = re.search(r"project\(\s*QuilvaneWriter\s+VERSION\s+([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text())
    if not found:
        raise RuntimeError("CMakeLists.txt names no project VERSION")
    return found.group(1)


class CMakeBuild(build_ext):
    """build_ext by CMake: configures (unless the build exists) and builds the target quilvane_python,
    then copies the extension where setuptools packs it."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is needed to build quilvane (Debian: apt-get install cmake)")
        build = pathlib.Path(GIVEN_BUILD).resolve() if GIVEN_BUILD else STAGING / "cmake"
        if not (build / "CMakeCache.txt").is_file():
            configure = [cmake, "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                         "-DQUILVANE_BUILD_WINDOW=OFF", "-DQUILVANE_BUILD_TESTS=OFF",
                         "-DQUILVANE_BUILD_BENCHMARKS=OFF", "-DQUILVANE_BUILD_PLANE_CHECK=OFF",
                         "-DQUILVANE_BUILD_PYTHON=ON",
                         # The interpreter that builds the wheel is the one it is for.
                         f"-DPython_EXECUTABLE={sys.executable}"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            subprocess.run(configure, check=True)
        environment = dict(os.environ)
        environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run([cmake, "--build", str(build), "--config", "Release", "--target", "quilvane_python"],
                       check=True, env=environment)

        suffix = self.get_ext_filename("_quilvane")[len("_quilvane"):]
        built = build / "python" / "quilvane" / ("_quilvane" + suffix)
        if not built.is_file():
            raise RuntimeError(f"the CMake build made no {built} (pybind11-dev and python3-dev must be installed, "
                               f"for {sys.executable})")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


STAGING.mkdir(parents=True, exist_ok=True)
setup(
    version=project_version(),
    # The package's files as CMake copies them: python/quilvane.
    package_dir={"": "python"},
    packages=["quilvane"],
    package_data={"quilvane": ["*.pyi", "py.typed"]},
    include_package_data=False,
    ext_modules=[Extension("quilvane._quilvane", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(STAGING)}, "egg_info": {"egg_base": str(STAGING)}},
    zip_safe=False,
)
