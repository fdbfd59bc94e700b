"""The hostile files (tests/hostile) through every load the package offers:
each either gives its pixels or raises pxpsd.Error; nothing else escapes,
and nothing takes the interpreter down (pytest's fault handler names the
file if something does)."""

import os
import pathlib

import pytest

import pxpsd

HOSTILE = pathlib.Path(os.environ.get("PXPSD_SOURCE_DIR", pathlib.Path(__file__).parents[2])) / "tests" / "hostile"

# A load whose whole array would pass this is read through rows() instead,
# a few bands and no more, and not at all when one band would pass it: a
# canvas of 2^31 rows or columns is the point of some files, and holding
# it is not.
MOST_HELD_BYTES = 64 << 20
BAND = 4
BANDS_READ = 2


def _files():
    return sorted(HOSTILE.glob("*.ps[db]"))


def _attempt(load):
    """Runs one load; a refusal must be pxpsd.Error with a result code."""
    try:
        return load()
    except pxpsd.Error as refused:
        assert refused.code <= 0 and refused.name and str(refused)
        return None


def _held_bytes(width, height, channels, depth):
    return abs(width) * abs(height) * max(channels, 1) * max(depth // 8, 4)


def _some_bands(doc, source):
    stream = doc.rows(band=BAND, source=source)
    try:
        for _, (top, band) in zip(range(BANDS_READ), stream):
            assert band.shape[1] == doc.width and top < doc.height
    finally:
        stream.close()


def _load_canvas(doc, source):
    if _held_bytes(doc.width, BAND, doc.channels + 1, doc.depth) > MOST_HELD_BYTES:
        return
    if _held_bytes(doc.width, doc.height, doc.channels + 1, doc.depth) > MOST_HELD_BYTES:
        _attempt(lambda: _some_bands(doc, source))
        return
    image = _attempt(doc.composite if source == "composite" else doc.render)
    if image is not None:
        assert image.shape[:2] == (doc.height, doc.width)


def _load_layers(doc):
    layers = _attempt(lambda: doc.layers)
    for layer in layers or []:
        if _held_bytes(layer.width, layer.height, 5, doc.depth) <= MOST_HELD_BYTES:
            pixels = _attempt(layer.pixels)
            if pixels is not None:
                assert pixels.ndim == 3
        mask = layer.mask
        if mask is not None and _held_bytes(mask.width, mask.height, 1, doc.depth) <= MOST_HELD_BYTES:
            _attempt(mask.pixels)


@pytest.mark.parametrize("path", _files(), ids=lambda p: p.name)
def test_a_hostile_file_gives_pixels_or_pxpsd_error(path):
    doc = _attempt(lambda: pxpsd.open(path))
    if doc is None:
        return
    with doc:
        _load_canvas(doc, "composite")
        _load_canvas(doc, "render")
        _load_layers(doc)
