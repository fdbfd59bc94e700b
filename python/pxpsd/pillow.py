"""A Pillow plugin: ``import pxpsd.pillow`` and ``PIL.Image.open()`` reads
PSB documents and 16- and 32-bit PSD documents through pxpsd.

The image is the composite at 8 bits a sample ("L", "LA", "RGB", "RGBA",
"CMYK"), or "I;16" for 16-bit grey without transparency. The document stays
reachable from the image: ``im.pxpsd_document`` (a pxpsd.Document) and
``im.pxpsd_layers`` (its layer records). 8-bit version-1 files are left to
Pillow's own reader unless ``register(every_psd=True)`` was called.
"""

from __future__ import annotations

import struct

from PIL import Image, ImageFile

import pxpsd

ID = "PXPSD"
_BAND = 256
_settings = {"every_psd": False}


def _accept(prefix: bytes) -> bool:
    return prefix[:4] == b"8BPS"


def _pillow_mode(doc: pxpsd.Document) -> tuple[str, dict]:
    """Pillow's mode for the document, and how to ask for its composite."""
    u8 = {"dtype": "uint8"}
    if doc.color_mode in ("grey", "duotone", "bitmap", "multichannel"):
        if doc.depth == 16 and not doc.has_alpha:
            return "I;16", {"dtype": "uint16", "alpha": False}
        return ("LA" if doc.has_alpha else "L"), u8
    if doc.color_mode == "cmyk" and not doc.has_alpha:
        return "CMYK", {"dtype": "uint8", "space": "stored", "alpha": False}
    return ("RGBA" if doc.has_alpha else "RGB"), u8


class PxpsdImageFile(ImageFile.ImageFile):
    format = "PSD"
    format_description = "Adobe Photoshop (pxpsd)"
    # The document holds the file by a descriptor of its own.
    _close_exclusive_fp_after_loading = True

    def _open(self) -> None:
        head = self.fp.read(26)
        if len(head) < 26 or not _accept(head):
            raise SyntaxError("not a PSD file")
        version, depth = struct.unpack(">H", head[4:6])[0], struct.unpack(">H", head[22:24])[0]
        if version == 1 and depth not in (16, 32) and not _settings["every_psd"]:
            raise SyntaxError("an 8-bit PSD file, left to Pillow's own reader")
        self.fp.seek(0)
        doc = pxpsd.open(self.fp)
        mode, ask = _pillow_mode(doc)
        self.pxpsd_document = doc
        self.pxpsd_layers = doc.layers
        self._set_mode(mode)
        self._size = (doc.width, doc.height)
        self.info["dpi"] = doc.resolution
        if doc.profile is not None:
            self.info["icc_profile"] = doc.profile
        self.tile = [(ID, (0, 0) + self._size, 0, (doc, ask))]

    def _set_mode(self, mode: str) -> None:
        # Later Pillows keep the mode behind a read-only property.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode


class PxpsdDecoder(ImageFile.PyDecoder):
    """Decodes the composite band by band into Pillow's image: no second
    copy of the whole picture is held."""

    _pulls_fd = True

    def decode(self, buffer):
        doc, ask = self.args
        ask = dict(ask)
        cmyk = self.mode == "CMYK"
        rawmode = {"I;16": "I;16"}.get(self.mode, self.mode)
        width = self.state.xsize
        for top, band in doc.rows(band=_BAND, **ask):
            if cmyk:
                band = 255 - band  # Pillow keeps ink amounts; the file keeps 255 = no ink
            if rawmode == "I;16":
                band = band.astype("<u2", copy=False)
            raw = Image._getdecoder(self.mode, "raw", (rawmode, 0, 1))
            raw.setimage(self.im, (0, top, width, top + band.shape[0]))
            raw.decode(band.tobytes())
        return -1, 0


def register(every_psd: bool = False) -> None:
    """Registers the plugin ahead of Pillow's PSD reader (done on import).
    every_psd: also read 8-bit PSD files, which Pillow reads itself otherwise."""
    _settings["every_psd"] = every_psd
    Image.register_open(ID, PxpsdImageFile, _accept)
    Image.register_decoder(ID, PxpsdDecoder)
    Image.ID.remove(ID)
    Image.ID.insert(0, ID)


register()
