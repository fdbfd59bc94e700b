"""Every real file psd-tools reads, sample for sample against psd-tools'
decode: the stored merged image (every channel as stored, and the display
composite where both mean the same), and every layer's pixels.

Runs when PXPSD_WILD is set, over that folder and the second collection
beside it (PXPSD_WILD2, else the folder "wild2" next to PXPSD_WILD)."""

import os
import pathlib

import numpy as np
import pytest

import pxpsd
from conftest import WILD, psd_tools_layer_records

psd_tools = pytest.importorskip("psd_tools")
from psd_tools.api.numpy_io import _parse_array  # noqa: E402 - psd-tools' own plane decode

# psd-tools warns of every tagged block it does not know.
pytestmark = pytest.mark.filterwarnings("ignore")

# Where psd-tools' decode of a file is not the file's content (its known
# defects), or the module declines it, file by file. The stored planes are
# compared for every file but those in STORED_DIFFERENCES; the display
# composite (composite() with its defaults) for RGB and grey documents but
# those in DISPLAY_DIFFERENCES; layer pixels for every layer psd-tools decodes.
STORED_DIFFERENCES = {
    # 57 channels: the module delivers at most 56 planes at once
    # (limits::kMostCompositePlanes); the colour channels are compared alone.
    "KDE__kimageformats__autotests__read__psd__53alphas.psd": "more planes than the module delivers",
}
_EXTRA_CHANNEL_MEANING = (
    "psd-tools takes the first extra channel for the transparency; the stored layer count says it is not"
)
DISPLAY_DIFFERENCES = {
    # psd-tools un-blends only RGB composites from the white matte Photoshop
    # stores them on; the module un-blends grey ones too.
    "psd-tools__gray0.psb": "grey with transparency, left matted by psd-tools",
    "KDE__kimageformats__autotests__read__psd__testcard_graya8.psd": "grey with transparency, left matted by psd-tools",
    # psd-tools decides transparency by the channel count alone.
    "AcademySoftwareFoundation__OpenImageIO__testsuite__psd__src__Layers_16bit_RGB.psd": _EXTRA_CHANNEL_MEANING,
    "EmilDohne__PhotoshopAPI__PhotoshopTest__documents__Grayscale__Grayscale_16.psd": _EXTRA_CHANNEL_MEANING,
    "EmilDohne__PhotoshopAPI__PhotoshopTest__documents__Grayscale__Grayscale_8.psb": _EXTRA_CHANNEL_MEANING,
    "EmilDohne__PhotoshopAPI__PhotoshopTest__documents__Grayscale__Grayscale_8.psd": _EXTRA_CHANNEL_MEANING,
    "KDE__kimageformats__autotests__read__psd__53alphas.psd": _EXTRA_CHANNEL_MEANING,
    "KDE__kimageformats__autotests__read__psd__argb16-raw-affinityphoto-1.8.5.psd": _EXTRA_CHANNEL_MEANING,
    "KDE__kimageformats__autotests__read__psd__orientation3.psd": _EXTRA_CHANNEL_MEANING,
    "KDE__kimageformats__autotests__read__psd__orientation4.psd": _EXTRA_CHANNEL_MEANING,
    "KDE__kimageformats__autotests__read__psd__orientation6.psd": _EXTRA_CHANNEL_MEANING,
    "KDE__kimageformats__autotests__read__psd__orientation7.psd": _EXTRA_CHANNEL_MEANING,
    "chinedufn__psd__tests__fixtures__two-channel-8x8.psd": _EXTRA_CHANNEL_MEANING,
    "haraldk__TwelveMonkeys__imageio__imageio-psd__src__test__resources__psd__rgb-multichannel-no-transparency.psd": (
        _EXTRA_CHANNEL_MEANING
    ),
    "oov__psd__testdata__grayscale16bit_transparent.psd": _EXTRA_CHANNEL_MEANING,
    "oov__psd__testdata__rgb8bit_nobg_transparent_medibang.psd": _EXTRA_CHANNEL_MEANING,
}
# Not compared at all, beyond what is said above:
# - 32-bit documents' display composite: psd-tools fails on it ("assignment
#   destination is read-only", un-blending an array it cannot write);
# - files psd-tools cannot open (KDE adobehq-2_5.psd: an assertion in its
#   reader) or whose pixels it cannot decode (TwelveMonkeys
#   gimp-32x32-packbits-overflow.psd, test_bitmap.psd: "Invalid RLE
#   compression", where the run-length rows overrun and the module clips
#   them): skipped, with psd-tools' reason.


def _second_folder():
    named = os.environ.get("PXPSD_WILD2")
    if named:
        return pathlib.Path(named) if os.path.isdir(named) else None
    beside = WILD.parent / "wild2" if WILD is not None else None
    return beside if beside is not None and beside.is_dir() else None


def _files():
    folders = [folder for folder in (WILD, _second_folder()) if folder is not None]
    return sorted((p for folder in folders for p in folder.iterdir() if p.suffix in (".psd", ".psb")), key=str)


def _as_psd_tools_floats(samples, depth):
    """The module's samples scaled as psd-tools scales the stored ones."""
    if samples.dtype == np.uint8:
        floats = samples.astype(np.float32) / 255.0
    elif samples.dtype == np.uint16:
        floats = samples.astype(np.float32) / 65535.0
    else:
        floats = samples.astype(np.float32)
    # psd-tools gives a bitmap's set bit (black) as 1.
    return 1 - floats if depth == 1 else floats


def _their_planes(reference):
    record = reference._record
    data = _parse_array(record.image_data.get_data(record.header, False), reference.depth)
    return data.reshape((-1, reference.height, reference.width)).transpose((1, 2, 0))


def _my_planes(doc, name):
    colour = doc.composite(space="stored", alpha=False)
    if not doc.extra_channels or name in STORED_DIFFERENCES:
        return colour
    # With alpha, every extra channel follows the colour (which is then un-blended).
    extras = doc.composite(space="stored", alpha=True)[..., doc.color_channels :]
    return np.concatenate([colour, extras], axis=2)


def _assert_same(mine, theirs, what):
    assert mine.shape == theirs.shape, what
    # NaN where psd-tools reads a float document's NaN: the same sample.
    differ = ~((mine == theirs) | (np.isnan(mine) & np.isnan(theirs)))
    assert not differ.any(), f"{what}: {differ.sum()} samples differ, the first at {np.argwhere(differ)[0].tolist()}"


def _check_stored(doc, reference, name):
    try:
        theirs = _their_planes(reference)
    except Exception as caught:
        return f"psd-tools cannot decode the merged image: {caught}"
    mine = _as_psd_tools_floats(_my_planes(doc, name), doc.depth)
    if name in STORED_DIFFERENCES:
        theirs = theirs[..., : mine.shape[2]]
    _assert_same(mine, theirs, "the stored merged image")
    return None


def _check_display(doc, reference, name):
    if doc.color_mode not in ("rgb", "grey") or doc.depth == 32 or name in DISPLAY_DIFFERENCES:
        return
    theirs = reference.numpy()
    theirs = theirs if theirs.ndim == 3 else theirs[:, :, None]
    mine = _as_psd_tools_floats(doc.composite(), doc.depth)
    if not doc.has_alpha:
        _assert_same(mine, theirs, "the composite")
        return
    # Both un-blend the colour from the matte, the module to whole sample
    # values: compare premultiplied, within that rounding.
    assert mine.shape == theirs.shape
    assert np.abs(mine[..., -1] - theirs[..., -1]).max() == 0
    premultiplied = np.abs(mine[..., :-1] * mine[..., -1:] - theirs[..., :-1] * theirs[..., -1:])
    assert premultiplied.max() <= 1.01 / 255, "the composite's colour"


def _check_layers(doc, reference):
    unread = []
    records = psd_tools_layer_records(reference)
    for layer in reference.descendants():
        if layer.is_group():
            continue
        index = next(k for k, r in enumerate(records) if r is layer._record)
        try:
            theirs = layer.numpy()
        except Exception as caught:
            unread.append(f"psd-tools cannot decode layer {index}: {caught}")
            continue
        mine = doc.layers[index].pixels(space="stored", alpha=True)
        if theirs is None:
            assert mine.size == 0, f"layer {index}: psd-tools finds no pixels"
            continue
        _assert_same(_as_psd_tools_floats(mine, doc.depth), theirs, f"layer {index} {layer.name!r}")
    return unread


@pytest.mark.skipif(WILD is None, reason="PXPSD_WILD is not set")
@pytest.mark.parametrize("path", _files(), ids=lambda p: p.name)
def test_the_module_decodes_what_psd_tools_decodes(path):
    try:
        reference = psd_tools.PSDImage.open(path)
    except Exception as caught:
        pytest.skip(f"psd-tools cannot open it: {caught!r}")
    with pxpsd.open(path) as doc:
        unread = _check_layers(doc, reference)
        merged = _check_stored(doc, reference, path.name)
        if merged is None:
            _check_display(doc, reference, path.name)
        else:
            unread.append(merged)
    if unread:
        pytest.skip("; ".join(unread))
