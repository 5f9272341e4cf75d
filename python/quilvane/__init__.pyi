from typing import Any, Literal, Optional, Sequence, Tuple, Union

import numpy.typing as npt

from ._quilvane import ConversionError as ConversionError
from ._quilvane import Error as Error
from ._quilvane import FileError as FileError
from ._quilvane import __version__ as __version__
from ._quilvane import _FileName, _Kernel, _Number, _PixelSize, _Size

__all__ = ["Error", "FileError", "ConversionError", "normal_map", "convert", "__version__"]

def normal_map(heights: npt.ArrayLike, *, scale: Union[_Number, str] = 1,
               axes: Literal["rows", "opengl", "directx"] = "rows", edges: Literal["wrap", "clamp"] = "wrap",
               kernel: _Kernel = "forward", depth: Literal[8, 16] = 8, write: Literal["rgb", "rgba"] = "rgb",
               channel: Optional[Literal["red", "green", "blue", "alpha"]] = None,
               nodata: Union[None, _Number, str] = None, pixel_size: Union[_PixelSize, str] = None, threads: int = 0,
               out: Optional[npt.NDArray[Any]] = None, row_above: Optional[npt.ArrayLike] = None,
               column_right: Optional[npt.ArrayLike] = None, halo: Optional[int] = None, max_memory: _Size = None,
               alpha: Optional[Literal["height", "mask"]] = None) -> npt.NDArray[Any]: ...
def convert(heightmap: _FileName, normalmap: _FileName, *, scale: Union[_Number, str] = "1",
            read: Literal["rgb", "byte"] = "rgb", write: Literal["rgb", "rgba"] = "rgb",
            axes: Literal["rows", "opengl", "directx"] = "rows", edges: Literal["wrap", "clamp"] = "wrap",
            kernel: _Kernel = "forward", channel: Optional[Literal["red", "green", "blue", "alpha"]] = None, depth: Literal[8, 16] = 8,
            compression: Optional[int] = None, nodata: Union[None, _Number, str] = None,
            pixel_size: Union[None, _Number, Tuple[_Number, _Number], Sequence[_Number], str] = None,
            true_slopes: bool = False, heights: Literal["auto", "normalised", "values"] = "auto",
            raw: Union[None, str, Tuple[int, int], Tuple[int, int, str]] = None, threads: int = 0,
            max_memory: _Size = None, alpha: Optional[Literal["height", "mask"]] = None) -> None: ...
