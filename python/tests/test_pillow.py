"""The Pillow plugin: PIL.Image.open() of 16-bit documents and PSB, the
document reachable from the image, 8-bit PSD files left to Pillow."""

import io

import numpy as np
import pytest

PIL = pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import pxpsd  # noqa: E402
import pxpsd.pillow  # noqa: E402,F401
from conftest import gradient  # noqa: E402


@pytest.mark.parametrize(
    "channels, dtype, version, mode",
    [
        (1, np.uint16, "psd", "I;16"),
        (2, np.uint16, "psd", "LA"),
        (3, np.uint16, "psd", "RGB"),
        (4, np.uint16, "psb", "RGBA"),
        (3, np.uint8, "psb", "RGB"),
        (1, np.uint8, "psb", "L"),
    ],
)
def test_pillow_opens_what_its_own_reader_cannot(tmp_path, channels, dtype, version, mode):
    image = gradient(300, 70, channels, dtype)  # taller than one band of rows
    if channels in (2, 4):
        image[..., -1] = np.iinfo(dtype).max
    path = tmp_path / ("d.psb" if version == "psb" else "d.psd")
    pxpsd.save(path, image, version=version, resolution=144)
    with Image.open(path) as im:
        assert (im.format, im.mode, im.size) == ("PSD", mode, (70, 300))
        assert im.info["dpi"] == (144, 144)
        got = np.asarray(im)
        assert isinstance(im.pxpsd_document, pxpsd.Document)
        assert [layer.name for layer in im.pxpsd_layers] == (["Layer 1"] if channels in (2, 4) else [])
    got = got if got.ndim == 3 else got[:, :, None]
    if mode == "I;16" or dtype == np.uint8:
        np.testing.assert_array_equal(got, image)
    else:
        with pxpsd.open(path) as doc:
            np.testing.assert_array_equal(got, doc.composite(dtype="uint8"))
        assert np.abs(got.astype(int) - image // 257).max() <= 1


def test_pillow_reads_from_a_file_object_and_keeps_8_bit_psd(tmp_path):
    pxpsd.save(tmp_path / "deep.psd", gradient(8, 9, 3, np.uint16))
    with Image.open(io.BytesIO((tmp_path / "deep.psd").read_bytes())) as im:
        assert im.mode == "RGB" and hasattr(im, "pxpsd_document")
        im.load()
    pxpsd.save(tmp_path / "plain.psd", gradient(8, 9, 3))
    with Image.open(tmp_path / "plain.psd") as im:
        assert im.format == "PSD" and not hasattr(im, "pxpsd_document")
        np.testing.assert_array_equal(np.asarray(im), gradient(8, 9, 3))


def test_pillow_opens_a_real_psb_with_layers(wild):
    path = wild / "psd-tools__1layer.psb"
    with pxpsd.open(path) as doc:
        expected = doc.composite(dtype="uint8")
        names = [layer.name for layer in doc.layers]
    with Image.open(path) as im:
        assert im.size == (expected.shape[1], expected.shape[0])
        got = np.asarray(im)
        assert [layer.name for layer in im.pxpsd_layers] == names and names
    np.testing.assert_array_equal(got.reshape(expected.shape), expected)


def test_pillow_opens_a_float_document(wild):
    path = wild / "ag-psd__read__32bits__src.psd"
    with Image.open(path) as im, pxpsd.open(path) as doc:
        assert im.mode in ("RGB", "RGBA")
        np.testing.assert_array_equal(np.asarray(im).reshape(doc.height, doc.width, -1), doc.composite(dtype="uint8"))


def test_pillow_takes_every_psd_when_asked(tmp_path):
    pxpsd.save(tmp_path / "plain.psd", gradient(8, 9, 3))
    try:
        pxpsd.pillow.register(every_psd=True)
        with Image.open(tmp_path / "plain.psd") as im:
            assert hasattr(im, "pxpsd_document")
            np.testing.assert_array_equal(np.asarray(im), gradient(8, 9, 3))
    finally:
        pxpsd.pillow.register()
