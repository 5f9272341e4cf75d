# The conversion core's binding; the package quilvane is its public face.
import os
from typing import Any, Callable, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

class Error(Exception): ...

class FileError(Error, OSError):
    def __str__(self) -> str: ...

class ConversionError(Error, ValueError): ...

_Number = Union[int, float, np.number[Any]]
_Size = Union[int, float, str, None]
_PixelSize = Union[None, _Number, Tuple[_Number, _Number], Sequence[_Number], Callable[[int], Tuple[float, float]]]
_FileName = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

def normal_map(heights: npt.ArrayLike, *, scale: Union[_Number, str] = 1,
               axes: Literal["rows", "opengl", "directx"] = "rows", edges: Literal["wrap", "clamp"] = "wrap",
               depth: Literal[8, 16] = 8, write: Literal["rgb", "rgba"] = "rgb",
               channel: Optional[Literal["red", "green", "blue", "alpha"]] = None,
               nodata: Optional[_Number] = None, pixel_size: _PixelSize = None, threads: int = 0,
               out: Optional[npt.NDArray[Any]] = None, row_above: Optional[npt.ArrayLike] = None,
               column_right: Optional[npt.ArrayLike] = None, max_memory: _Size = None,
               alpha: Optional[Literal["height", "mask"]] = None) -> npt.NDArray[Any]: ...
def scale_of(scale: Union[_Number, str]) -> float: ...
def grid_spacing(origin_y: float, step_x: float, step_y: float, geographic: bool, semi_major: float,
                 inverse_flattening: float, first_row: int, rows: int) -> npt.NDArray[np.float64]: ...
def convert(heightmap: _FileName, normalmap: _FileName, *, scale: Union[_Number, str] = "1",
            read: Literal["rgb", "byte"] = "rgb", write: Literal["rgb", "rgba"] = "rgb",
            axes: Literal["rows", "opengl", "directx"] = "rows", edges: Literal["wrap", "clamp"] = "wrap",
            channel: Optional[Literal["red", "green", "blue", "alpha"]] = None, depth: Literal[8, 16] = 8,
            compression: Optional[int] = None, nodata: Union[None, _Number, Literal["none"]] = None,
            pixel_size: Union[_PixelSize, Literal["auto"]] = None,
            heights: Literal["auto", "normalised", "values"] = "auto",
            raw: Union[None, str, Tuple[int, int], Tuple[int, int, str]] = None, threads: int = 0,
            max_memory: _Size = None, alpha: Optional[Literal["height", "mask"]] = None) -> None: ...
def memory_budget(max_memory: _Size) -> int: ...
def check_memory(max_memory: _Size, need: int, subject: str, action: str) -> None: ...
