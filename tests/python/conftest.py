"""Shared fixtures of the Python module's tests: the command-line tool of this build, height maps
written as files, and normal maps read back as arrays."""

import os
import subprocess
import warnings

import numpy as np
import pytest


@pytest.fixture(scope="session")
def cli():
    """Runs this build's quilvane (ctest names it in QUILVANE_CLI): cli(*args) -> CompletedProcess."""
    path = os.environ.get("QUILVANE_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("QUILVANE_CLI does not name the command-line tool (ctest sets it)")

    def run(*args, check=True):
        done = subprocess.run([path, "-q", *map(str, args)], capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"quilvane {' '.join(map(str, args))} failed: {done.stderr}")
        return done

    return run


def needs_format(name):
    """Skips the calling test where this build left out the format of this name ("WebP", as the table names
    it); ctest names those left out, with the reason, in QUILVANE_FORMATS_LEFT_OUT ("name=reason|...")."""
    for entry in os.environ.get("QUILVANE_FORMATS_LEFT_OUT", "").split("|"):
        left_out, _, reason = entry.partition("=")
        if left_out == name:
            pytest.skip(f"{name} is left out of this build ({reason})")


def terrain(shape, dtype, seed=0):
    """Smooth heights with a grain, over most of the type's range (floats over 0..1)."""
    rng = np.random.default_rng(seed)
    rows, columns = shape
    y, x = np.mgrid[0:rows, 0:columns]
    smooth = 0.5 + 0.3 * np.sin(x / 7.0) * np.cos(y / 5.0) + 0.1 * rng.random(shape)
    if np.dtype(dtype).kind == "f":
        return smooth.astype(dtype)
    info = np.iinfo(dtype)
    return (info.min + smooth * (info.max - info.min)).astype(dtype)


def write_raster(path, pixels, **profile):
    """Writes a (rows, columns) or (rows, columns, bands) array with GDAL, by the name's format."""
    import rasterio

    pixels = pixels if pixels.ndim == 3 else pixels[:, :, None]
    driver = {".png": "PNG", ".tif": "GTiff"}[os.path.splitext(str(path))[1]]
    options = dict(driver=driver, width=pixels.shape[1], height=pixels.shape[0], count=pixels.shape[2],
                   dtype=pixels.dtype.name)
    options.update(profile)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NotGeoreferencedWarning for plain pictures
        with rasterio.open(path, "w", **options) as out:
            out.write(np.moveaxis(pixels, 2, 0))
    return path


def read_raster(path):
    """A picture file's pixels as (rows, columns, bands), as GDAL decodes them."""
    import rasterio

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with rasterio.open(path) as raster:
            return np.moveaxis(raster.read(), 0, 2)
