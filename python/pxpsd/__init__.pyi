from typing import IO, Callable, Iterable, Iterator, Literal, Sequence, Union
import os

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike]
_DType = Union[None, str, type, np.dtype]
_Color = Literal["stored", "srgb"]
_Space = Literal["display", "rgb", "stored"]
# None: as the file shows; the records to show (with the folders holding
# them); or a test of each record.
_LayerChoice = Union[None, Iterable[Union["Layer", int]], Callable[["Layer"], bool]]

__version__: str

class Error(Exception):
    message: str
    code: int
    name: str
    def __init__(self, message: str, code: int, name: str) -> None: ...

class Mask:
    left: int
    top: int
    right: int
    bottom: int
    default_color: int
    flags: int
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def bbox(self) -> tuple[int, int, int, int]: ...
    @property
    def relative(self) -> bool: ...
    @property
    def disabled(self) -> bool: ...
    @property
    def inverted(self) -> bool: ...
    def pixels(self, dtype: _DType = ...) -> npt.NDArray: ...
    def __call__(self, dtype: _DType = ...) -> npt.NDArray: ...

class Layer:
    index: int
    name: str
    left: int
    top: int
    right: int
    bottom: int
    opacity: int
    fill_opacity: int
    blend_key: str
    clipping: bool
    visible: bool
    flags: int
    has_transparency: bool
    kind_key: str
    mask: Mask | None
    @property
    def info(self) -> dict: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def bbox(self) -> tuple[int, int, int, int]: ...
    @property
    def size(self) -> tuple[int, int]: ...
    @property
    def kind(self) -> str: ...
    @property
    def is_group(self) -> bool: ...
    @property
    def hidden(self) -> bool: ...
    @property
    def blend_mode(self) -> str: ...
    @property
    def parent(self) -> Layer | None: ...
    @property
    def children(self) -> list[Layer]: ...
    def __iter__(self) -> Iterator[Layer]: ...
    def pixels(
        self, dtype: _DType = ..., alpha: bool = ..., color: _Color = ..., space: _Space = ...
    ) -> npt.NDArray: ...

class Document:
    @property
    def info(self) -> dict: ...
    @property
    def name(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    width: int
    height: int
    depth: int
    channels: int
    version: int
    color_channels: int
    extra_channels: int
    spot_channels: int
    has_alpha: bool
    compression: int
    @property
    def size(self) -> tuple[int, int]: ...
    @property
    def color_mode(self) -> str: ...
    @property
    def resolution(self) -> tuple[int, int]: ...
    @property
    def has_real_merged_image(self) -> bool: ...
    @property
    def profile(self) -> bytes | None: ...
    @property
    def profile_name(self) -> str: ...
    @property
    def layers(self) -> list[Layer]: ...
    @property
    def children(self) -> list[Layer]: ...
    def __iter__(self) -> Iterator[Layer]: ...
    def __len__(self) -> int: ...
    def descendants(self) -> Iterator[Layer]: ...
    def close(self) -> None: ...
    def __enter__(self) -> Document: ...
    def __exit__(self, *exc: object) -> None: ...
    def composite(
        self, dtype: _DType = ..., color: _Color = ..., alpha: bool = ..., space: _Space = ...
    ) -> npt.NDArray: ...
    def render(
        self,
        dtype: _DType = ...,
        color: _Color = ...,
        alpha: bool = ...,
        space: _Space = ...,
        *,
        layers: _LayerChoice = ...,
    ) -> npt.NDArray: ...
    def rows(
        self,
        band: int | None = ...,
        dtype: _DType = ...,
        color: _Color = ...,
        alpha: bool = ...,
        space: _Space = ...,
        source: Literal["composite", "render"] = ...,
        *,
        layers: _LayerChoice = ...,
    ) -> RowStream: ...

class RowStream(Iterator[tuple[int, npt.NDArray]]):
    def __next__(self) -> tuple[int, npt.NDArray]: ...
    def close(self) -> None: ...

class NewLayer:
    pixels: npt.NDArray | None
    name: str
    left: int
    top: int
    opacity: int
    blend_mode: str
    visible: bool
    clipping: bool
    fill_opacity: int | None
    mask: npt.NDArray | None
    mask_left: int | None
    mask_top: int | None
    mask_default: int
    def __init__(
        self,
        pixels: npt.ArrayLike | None = ...,
        name: str = ...,
        left: int = ...,
        top: int = ...,
        opacity: int = ...,
        blend_mode: str = ...,
        visible: bool = ...,
        clipping: bool = ...,
        fill_opacity: int | None = ...,
        mask: npt.ArrayLike | None = ...,
        mask_left: int | None = ...,
        mask_top: int | None = ...,
        mask_default: int = ...,
    ) -> None: ...

class Group:
    name: str
    layers: list
    opacity: int
    blend_mode: str
    visible: bool
    def __init__(
        self, name: str = ..., layers: Sequence[NewLayer | Group | npt.ArrayLike | Layer] = ..., opacity: int = ...,
        blend_mode: str = ..., visible: bool = ...
    ) -> None: ...

def open(source: _Path | IO[bytes], *, threads: int | None = ...) -> Document: ...
def save(
    target: _Path | IO[bytes],
    image: npt.ArrayLike | Sequence[NewLayer | Group | npt.ArrayLike | Layer] | None = ...,
    *,
    layers: Sequence[NewLayer | Group | npt.ArrayLike | Layer] | None = ...,
    size: tuple[int, int] | None = ...,
    mode: Literal["grey", "gray", "rgb"] | None = ...,
    depth: Literal[8, 16] | None = ...,
    version: Literal["psd", "psb", 1, 2] | None = ...,
    compression: Literal["auto", "rle", "zip"] = ...,
    resolution: float | tuple[float, float] | None = ...,
    profile: bytes | None = ...,
    srgb: bool = ...,
    threads: int | None = ...,
) -> None: ...
def capabilities() -> int: ...
