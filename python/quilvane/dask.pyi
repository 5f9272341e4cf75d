import os
from typing import Any, List, Literal, Optional, Sequence, Union, overload

import dask.array
import numpy.typing as npt
import xarray

from ._quilvane import _Kernel, _Number, _PixelSize, _Size

__all__ = ["normal_map", "convert_tiles"]

# A DataArray gives a DataArray (band, y, x); anything else a dask array
# (rows, columns, channels). A DataArray is also array-like: the first
# overload wins for it.
@overload
def normal_map(heights: xarray.DataArray, *, scale: Union[_Number, str] = 1,  # type: ignore[misc]
               axes: Literal["rows", "opengl", "directx"] = "rows", edges: Literal["wrap", "clamp"] = "wrap",
               kernel: _Kernel = "forward", depth: Literal[8, 16] = 8, write: Literal["rgb", "rgba"] = "rgb",
               channel: Optional[Literal["red", "green", "blue", "alpha"]] = None,
               nodata: Union[None, _Number, str] = None,
               pixel_size: Union[_PixelSize, str] = None, true_slopes: bool = False, threads: int = 1,
               max_memory: _Size = None,
               alpha: Optional[Literal["height", "mask"]] = None) -> xarray.DataArray: ...
@overload
def normal_map(heights: Union[dask.array.Array, npt.ArrayLike], *, scale: Union[_Number, str] = 1,
               axes: Literal["rows", "opengl", "directx"] = "rows", edges: Literal["wrap", "clamp"] = "wrap",
               kernel: _Kernel = "forward", depth: Literal[8, 16] = 8, write: Literal["rgb", "rgba"] = "rgb",
               channel: Optional[Literal["red", "green", "blue", "alpha"]] = None,
               nodata: Union[None, _Number, str] = None, pixel_size: Union[_PixelSize, str] = None,
               true_slopes: bool = False, threads: int = 1, max_memory: _Size = None,
               alpha: Optional[Literal["height", "mask"]] = None) -> dask.array.Array: ...

# Tiles in, tiles out: the paths written (the tiles, then the VRT). The
# options are normal_map's, with compression as convert's.
def convert_tiles(sources: Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]],
                  output_dir: Union[str, "os.PathLike[str]"], *, tile_size: Optional[int] = None,
                  pattern: str = "NAME_normal.EXT", vrt: Optional[str] = "normals.vrt",
                  **options: Any) -> List[str]: ...
