"""PSD and PSB documents as numpy arrays, through the pxpsd module.

    import pxpsd
    with pxpsd.open("picture.psd") as doc:
        image = doc.composite()              # (height, width, channels)
        for layer in doc.layers:             # every record, bottom first
            print(layer.name, layer.left, layer.top, layer.width, layer.height)
    pxpsd.save("copy.psd", image)

Decoding runs without the interpreter's lock, on the threads the document
is granted (every core this process may use, unless told otherwise).
Failures of the module raise pxpsd.Error.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import weakref

import numpy as np

from . import _names
from ._error import Error
from ._pxpsd import DocumentCore as _DocumentCore
from ._pxpsd import capabilities as _capabilities
from ._save import Group, NewLayer, save
from ._save import default_threads as _default_threads

__all__ = ["Document", "Error", "Group", "Layer", "Mask", "NewLayer", "RowStream", "open", "save"]
__version__ = "0.1.0"

# rows() bands: this many rows, unless a band would be larger than this
# (a 60,000-pixel-wide RGB document: 46 rows), so that the bands held stay
# small beside the interpreter whatever the width.
_DEFAULT_BAND_ROWS = 256
_DEFAULT_BAND_BYTES = 8 << 20


def _sample(dtype) -> int:
    if dtype is None:
        return 0
    name = np.dtype(dtype).name
    if name not in _names.SAMPLES:
        raise ValueError(f"dtype must be uint8, uint16 or float32, not {name}")
    return _names.SAMPLES[name]


def _choice(table: dict, value: str, what: str) -> int:
    if value not in table:
        raise ValueError(f"{what} must be one of {', '.join(map(repr, table))}, not {value!r}")
    return table[value]


def _is_real_file(fileobj) -> bool:
    try:
        fd = fileobj.fileno()
        return os.path.isfile(f"/proc/self/fd/{fd}") and fileobj.seekable()
    except (AttributeError, OSError, ValueError):
        return False


class _Source:
    """Where the module reads a document from: the named file, a duplicate
    of a real file object's descriptor, or a temporary copy of a stream
    (the module reads by position, and its workers open the file by name)."""

    def __init__(self, source) -> None:
        self.fd = None
        self.temp = None
        if hasattr(source, "read"):
            name = getattr(source, "name", None)
            self.label = name if isinstance(name, str) else "<stream>"
            if _is_real_file(source):
                self.fd = os.dup(source.fileno())
                self.path = f"/proc/self/fd/{self.fd}"
            else:
                self.path = self.temp = self._copy(source)
        else:
            self.label = os.fsdecode(os.fspath(source))
            self.path = os.fspath(source)
            os.stat(self.path)  # the system's own error for a missing file
            if os.path.isdir(self.path):
                raise IsADirectoryError(f"{self.label}: is a directory")

    @staticmethod
    def _copy(stream) -> str:
        with tempfile.NamedTemporaryFile(prefix="pxpsd-", suffix=".psd", delete=False) as temp:
            try:
                shutil.copyfileobj(stream, temp, 1 << 20)
            except BaseException:
                os.unlink(temp.name)
                raise
            return temp.name

    def release(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.temp is not None:
            try:
                os.unlink(self.temp)
            except OSError:
                pass
            self.temp = None


def open(source, *, threads: int | None = None) -> "Document":  # noqa: A001 - as io.open and PIL.Image.open
    """Opens a PSD or PSB document: a path, or a binary file object.

    Only the header, the resources and the layer table are read; pixels are
    decoded when asked for. ``threads`` is how many threads a load may use
    (default: every core this process may run on).
    """
    src = _Source(source)
    core = None
    try:
        core = _DocumentCore(os.fsencode(src.path), src.label, threads or _default_threads())
        return Document(core, src)
    except BaseException:
        if core is not None:
            core.close()
        src.release()
        raise


class Document:
    """An open document. A context manager; ``close()`` ends it."""

    def __init__(self, core: _DocumentCore, source: _Source) -> None:
        self._core = core
        self._label = source.label
        self._info = core.describe()
        self._layers: list[Layer] | None = None
        self._profile = None
        self._profile_read = False
        self._finalizer = weakref.finalize(self, Document._release, core, source)

    @staticmethod
    def _release(core: _DocumentCore, source: _Source) -> None:
        core.close()
        source.release()

    def close(self) -> None:
        """Closes the file; later loads raise pxpsd.Error. Closing twice is harmless."""
        self._finalizer()

    @property
    def closed(self) -> bool:
        return self._core.closed

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        count = self._info["layer_count"]
        return (
            f"<pxpsd.Document {self._label!r} {self.width}x{self.height} {self.color_mode} "
            f"{self.depth}-bit {'PSB' if self.version == 2 else 'PSD'}, {count} layer records{state}>"
        )

    # ---- description ----------------------------------------------------

    @property
    def info(self) -> dict:
        """Everything the module describes, as it reports it (a copy)."""
        return dict(self._info)

    @property
    def name(self) -> str:
        return self._label

    width = property(lambda self: self._info["width"])
    height = property(lambda self: self._info["height"])
    depth = property(lambda self: self._info["depth"], doc="Bits a sample: 1, 8, 16 or 32 (float).")
    channels = property(lambda self: self._info["channels"], doc="The header's channel count.")
    version = property(lambda self: self._info["version"], doc="1 (PSD) or 2 (PSB).")
    color_channels = property(lambda self: self._info["color_channels"])
    extra_channels = property(lambda self: self._info["extra_channels"])
    spot_channels = property(lambda self: self._info["spot_channels"])
    has_alpha = property(lambda self: self._info["merged_alpha"], doc="The composite has a transparency.")
    compression = property(lambda self: self._info["compression"])

    @property
    def size(self) -> tuple[int, int]:
        return (self.width, self.height)

    @property
    def color_mode(self) -> str:
        code = self._info["color_mode"]
        return _names.COLOR_MODES.get(code, str(code))

    @property
    def resolution(self) -> tuple[int, int]:
        """Dots per inch, horizontal and vertical (72 when the file gives none)."""
        return (self._info["x_resolution"], self._info["y_resolution"])

    @property
    def has_real_merged_image(self) -> bool:
        """False when the file says its composite is a placeholder (render() then
        gives the picture); True otherwise, also when the file says nothing."""
        return self._info["merged_image"] != _names.MERGED_NOT_REAL

    @property
    def profile(self) -> bytes | None:
        """The embedded ICC profile, or None."""
        if not self._profile_read:
            self._profile = self._core.profile()
            self._profile_read = True
        return self._profile

    @property
    def profile_name(self) -> str:
        return self._info["profile_name"]

    @property
    def layers(self) -> list["Layer"]:
        """Every layer record in file order, bottom first: folders and the
        markers that close them included (kind "group" and "group_end")."""
        if self._layers is None:
            records = [self._core.layer(i) for i in range(self._info["layer_count"])]
            self._layers = [Layer(self, record) for record in records]
        return self._layers

    @property
    def children(self) -> list["Layer"]:
        """The layers at the top of the tree, bottom first (no folder markers)."""
        return [layer for layer in self.layers if layer.parent is None and layer.kind != "group_end"]

    def __iter__(self):
        return iter(self.children)

    def __len__(self) -> int:
        return len(self.children)

    def descendants(self):
        """Every layer and folder of the tree, bottom first, without the markers."""
        return (layer for layer in self.layers if layer.kind != "group_end")

    # ---- pixels ---------------------------------------------------------

    def _ask(self, source, layer, dtype, color, space, flags, visibility=()):
        return dict(
            source=source,
            layer=layer,
            sample=_sample(dtype),
            space=_choice(_names.SPACES, space, "space"),
            color=_choice(_names.COLORS, color, "color"),
            flags=flags,
            visibility=list(visibility),
        )

    def _chosen_indexes(self, layers) -> set:
        records = self.layers
        if callable(layers):
            return {layer.index for layer in records if layer.kind != "group_end" and layers(layer)}
        if isinstance(layers, (str, bytes)):
            raise TypeError("layers must be Layer objects or record indexes, not a string")
        chosen = set()
        for item in layers:
            if isinstance(item, Layer):
                if item._doc is not self:
                    raise ValueError(f"layer {item.name!r} belongs to another document")
                chosen.add(item.index)
            elif isinstance(item, (int, np.integer)) and not isinstance(item, bool):
                if not 0 <= item < len(records):
                    raise IndexError(f"layer index {item} outside the document's {len(records)} records")
                chosen.add(int(item))
            else:
                raise TypeError(f"layers must be Layer objects or record indexes, not {type(item).__name__}")
        return chosen

    def _visibility(self, layers) -> list:
        """One PX_VISIBILITY_* per record: the chosen records and every folder
        that holds one shown, the rest hidden; markers follow their folders."""
        if layers is None:
            return []
        if not _capabilities() & _names.CAN_CHOOSE_LAYERS:
            raise Error(f"{self._label}: the PSD module cannot choose the layers it renders", -12, "RC_UNSUPPORTED_IMAGE")
        records = self.layers
        shown = set()
        for index in self._chosen_indexes(layers):
            while index >= 0 and index not in shown:
                shown.add(index)
                index = records[index]._record["parent"]
        return [
            _names.VISIBILITY_SHOWN
            if layer.index in shown
            else _names.VISIBILITY_AS_STORED
            if layer.kind == "group_end"
            else _names.VISIBILITY_HIDDEN
            for layer in records
        ]

    def _load(self, **ask) -> np.ndarray:
        return self._core.load(**ask)

    def composite(self, dtype=None, color: str = "stored", alpha: bool = True, space: str = "display") -> np.ndarray:
        """The stored merged image, shape (height, width, channels).

        dtype: None for the document's own (uint8, uint16, float32 for 32-bit
        documents: linear light as stored), or "uint8"/"uint16"/"float32"
        (a 32-bit document's colour at 8 or 16 bits: display values).
        color: "stored" keeps the values, "srgb" converts RGB, CMYK and Lab
        documents through their embedded profile.
        alpha: the transparency as a last channel, when the document has one,
        with the colour taken back from the white it is stored on.
        space: "display" (grey for grey, duotone, bitmap, multichannel; RGB
        for the rest), "rgb", or "stored" (the channels as the file keeps
        them: CMYK with 255 = no ink, Lab as coded, indexes of an indexed
        document; with alpha, every extra channel follows).
        """
        flags = _names.PIXELS_ALPHA | _names.PIXELS_UNMATTE if alpha else 0
        return self._load(**self._ask(_names.SOURCE_COMPOSITE, 0, dtype, color, space, flags))

    def _default_band(self, dtype) -> int:
        sample = np.dtype(dtype).itemsize if dtype is not None else max(self.depth // 8, 1)
        row_bytes = max(self.width, 1) * (self.channels + 1) * sample
        return max(1, min(_DEFAULT_BAND_ROWS, _DEFAULT_BAND_BYTES // row_bytes))

    def render(
        self, dtype=None, color: str = "stored", alpha: bool = True, space: str = "display", *, layers=None
    ) -> np.ndarray:
        """The document rendered from its layers, shape (height, width, channels).

        dtype, color, alpha and space as for composite() (the rendering's
        colour is never matted, so alpha takes nothing back).
        layers chooses what is shown:
          None: the layers the file shows (each record's visibility as stored);
          an iterable of Layer objects (of this document) or record indexes
            (``Layer.index``): exactly those records are shown, and the folders
            that hold them, so that they can be seen; every other record is
            hidden. A folder chosen shows only what is chosen inside it.
          a callable taking a Layer and returning a bool: the records it
            returns True for are chosen, as above; it is asked about every
            record but the markers that close folders.
        Examples: ``layers=[doc.layers[3]]``, ``layers=lambda l: l.kind == "type"``,
        ``layers=lambda l: l.visible and l.name != "Watermark"``.
        """
        flags = _names.PIXELS_ALPHA if alpha else 0
        visibility = self._visibility(layers)
        return self._load(**self._ask(_names.SOURCE_RENDER, 0, dtype, color, space, flags, visibility))

    def rows(
        self,
        band: int | None = None,
        dtype=None,
        color: str = "stored",
        alpha: bool = True,
        space: str = "display",
        source: str = "composite",
        *,
        layers=None,
    ):
        """Iterates the composite (or source="render") in bands of rows, for
        documents too large to hold: yields (top, array of shape (rows,
        width, channels)); at most two bands are held at a time. band is
        the rows a band; by default 256, fewer for documents so wide that
        such a band would pass 8 MiB. The document serves nothing else
        until the iteration ends or the iterator is closed. layers chooses
        what a rendering shows, as for render()."""
        if band is None:
            band = self._default_band(dtype)
        if band < 1:
            raise ValueError("band must be at least 1 row")
        sources = {"composite": _names.SOURCE_COMPOSITE, "render": _names.SOURCE_RENDER}
        code = _choice(sources, source, "source")
        if layers is not None and code != _names.SOURCE_RENDER:
            raise ValueError('layers chooses what a rendering shows: it needs source="render"')
        flags = (_names.PIXELS_ALPHA | (_names.PIXELS_UNMATTE if code == _names.SOURCE_COMPOSITE else 0)) if alpha else 0
        ask = self._ask(code, 0, dtype, color, space, flags, self._visibility(layers))
        return RowStream(self, self._core.rows(band, **ask))


class RowStream:
    """The bands of Document.rows(); keeps the document open while it runs."""

    def __init__(self, doc: Document, stream) -> None:
        self._doc = doc
        self._stream = stream
        self._next_row = 0

    def __iter__(self) -> "RowStream":
        return self

    def __next__(self):
        if self._stream is None:
            raise StopIteration
        try:
            top, band = next(self._stream)
        except StopIteration:
            self._stream = None
            if self._next_row < self._doc.height:
                # Only closing the document ends the rows early without a failure of the load.
                raise Error(f"{self._doc.name}: the document was closed before its rows ended", 0, "RC_FAILURE")
            raise
        self._next_row = top + band.shape[0]
        return top, band

    def close(self) -> None:
        """Stops the load; the document serves other calls again."""
        if self._stream is not None:
            self._stream.close()
            self._stream = None

    def __enter__(self) -> "RowStream":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<pxpsd.RowStream of {self._doc.name!r} at row {self._next_row}>"


class Mask:
    """A layer's user mask: its rectangle and flags; calling it gives its
    pixels, shape (height, width), 0 hiding and 255 showing."""

    def __init__(self, layer: "Layer", record: dict) -> None:
        self._layer = layer
        self.left = record["mask_left"]
        self.top = record["mask_top"]
        self.right = record["mask_right"]
        self.bottom = record["mask_bottom"]
        self.default_color = record["mask_default_color"]
        self.flags = record["mask_flags"]

    width = property(lambda self: self.right - self.left)
    height = property(lambda self: self.bottom - self.top)
    bbox = property(lambda self: (self.left, self.top, self.right, self.bottom))
    relative = property(lambda self: bool(self.flags & _names.MASK_RELATIVE))
    disabled = property(lambda self: bool(self.flags & _names.MASK_DISABLED))
    inverted = property(lambda self: bool(self.flags & _names.MASK_INVERT))

    def pixels(self, dtype=None) -> np.ndarray:
        doc = self._layer._doc
        ask = doc._ask(_names.SOURCE_LAYER_MASK, self._layer.index, dtype, "stored", "display", 0)
        return doc._load(**ask)[:, :, 0]

    __call__ = pixels

    def __repr__(self) -> str:
        state = " disabled" if self.disabled else ""
        return f"<pxpsd.Mask {self.bbox} default {self.default_color}{state}>"


class Layer:
    """One layer record as the module describes it."""

    def __init__(self, doc: Document, record: dict) -> None:
        self._doc = doc
        self._record = record
        self.index = record["index"]
        self.name = record["name"]
        self.left = record["left"]
        self.top = record["top"]
        self.right = record["right"]
        self.bottom = record["bottom"]
        self.opacity = record["opacity"]
        self.fill_opacity = record["fill_opacity"]
        self.blend_key = record["blend_key"]
        self.clipping = bool(record["clipping"])
        self.visible = record["visible"]
        self.flags = record["flags"]
        self.has_transparency = record["has_transparency"]
        self.kind_key = record["kind_key"]
        self.mask = Mask(self, record) if record["has_mask"] else None

    @property
    def info(self) -> dict:
        """The record as the module reports it (a copy)."""
        return dict(self._record)

    width = property(lambda self: self.right - self.left)
    height = property(lambda self: self.bottom - self.top)
    bbox = property(lambda self: (self.left, self.top, self.right, self.bottom))
    size = property(lambda self: (self.width, self.height))

    @property
    def kind(self) -> str:
        return _names.LAYER_KINDS.get(self._record["kind"], str(self._record["kind"]))

    @property
    def is_group(self) -> bool:
        return self.kind == "group"

    @property
    def hidden(self) -> bool:
        """The record's own hidden flag (visible also says whether a folder above hides it)."""
        return bool(self.flags & _names.LAYER_FLAG_HIDDEN)

    @property
    def blend_mode(self) -> str:
        return _names.BLEND_MODES.get(self.blend_key, self.blend_key)

    @property
    def parent(self) -> "Layer | None":
        at = self._record["parent"]
        return self._doc.layers[at] if at >= 0 else None

    @property
    def children(self) -> list["Layer"]:
        """The layers and folders directly inside this folder, bottom first."""
        return [
            layer
            for layer in self._doc.layers
            if layer._record["parent"] == self.index and layer.kind != "group_end"
        ]

    def __iter__(self):
        return iter(self.children)

    def pixels(self, dtype=None, alpha: bool = True, color: str = "stored", space: str = "display") -> np.ndarray:
        """The layer's own pixels at its rectangle, shape (height, width,
        channels), its transparency last when it has one and alpha is set."""
        ask = self._doc._ask(_names.SOURCE_LAYER, self.index, dtype, color, space, _names.PIXELS_ALPHA if alpha else 0)
        return self._doc._load(**ask)

    def __repr__(self) -> str:
        hidden = "" if self.visible else " hidden"
        return (
            f"<pxpsd.Layer {self.index} {self.name!r} {self.kind} {self.bbox} "
            f"{self.blend_mode} opacity {self.opacity}{hidden}>"
        )


def capabilities() -> int:
    """The PX_CAN_* bits of the loaded module."""
    return _capabilities()
