"""Documents the tests write with pxpsd.save, read back with pxpsd.open:
the description, the composite in every sample format, the layer tree,
bands of rows, file objects, and the failures."""

import io
import os
import sys
import threading

import numpy as np
import pytest

import pxpsd
from conftest import gradient


@pytest.mark.parametrize(
    "channels, dtype, version, mode, alpha",
    [
        (1, np.uint8, "psd", "grey", False),
        (2, np.uint8, "psd", "grey", True),
        (3, np.uint8, "psd", "rgb", False),
        (4, np.uint8, "psb", "rgb", True),
        (1, np.uint16, "psb", "grey", False),
        (2, np.uint16, "psd", "grey", True),
        (3, np.uint16, "psd", "rgb", False),
        (4, np.uint16, "psd", "rgb", True),
    ],
)
def test_saved_image_reads_back(tmp_path, channels, dtype, version, mode, alpha):
    image = gradient(23, 37, channels, dtype)
    if alpha:
        image[..., -1] = np.iinfo(dtype).max  # opaque: the un-matted colour is the colour written
    path = tmp_path / "image.psd"
    pxpsd.save(path, image, version=version, resolution=(300, 150))
    with pxpsd.open(path) as doc:
        assert (doc.width, doc.height, doc.color_mode) == (37, 23, mode)
        assert doc.depth == np.dtype(dtype).itemsize * 8
        assert doc.version == (2 if version == "psb" else 1)
        assert doc.resolution == (300, 150)
        assert doc.has_alpha == alpha
        got = doc.composite()
        assert got.dtype == dtype and got.shape == image.shape
        np.testing.assert_array_equal(got, image)


def test_transparent_colour_comes_back_unmatted(tmp_path):
    image = gradient(16, 16, 4)
    image[..., 3] = np.arange(16, dtype=np.uint8)[None, :] * 17
    pxpsd.save(tmp_path / "t.psd", image)
    with pxpsd.open(tmp_path / "t.psd") as doc:
        got = doc.composite().astype(int)
        stored = doc.composite(space="stored", alpha=False).astype(int)
    visible = image[..., 3] > 0
    # Un-blending from the white matte loses what 8 bits cannot keep at low alpha.
    tolerance = np.ceil(255.0 / np.maximum(image[..., 3], 1))[..., None]
    assert (np.abs(got[..., :3] - image[..., :3]) <= tolerance)[visible].all()
    np.testing.assert_array_equal(got[..., 3], image[..., 3])
    opaque = image[..., 3] == 255
    np.testing.assert_array_equal(stored[opaque], image[..., :3][opaque])
    assert (stored[image[..., 3] == 0] == 255).all()  # stored on white


@pytest.mark.parametrize(
    "dtype, expect",
    [
        ("uint8", lambda v: ((v.astype(np.uint32) + 128) // 257).astype(np.uint8)),
        ("uint16", lambda v: v),
        ("float32", lambda v: (v / 65535.0).astype(np.float32)),
    ],
)
def test_sample_formats_of_a_16_bit_document(tmp_path, dtype, expect):
    image = gradient(9, 11, 3, np.uint16)
    pxpsd.save(tmp_path / "d.psd", image)
    with pxpsd.open(tmp_path / "d.psd") as doc:
        got = doc.composite(dtype=dtype)
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_allclose(got, expect(image), atol=1 if dtype == "uint8" else 1e-6)


def test_grey_as_rgb_and_bad_choices(tmp_path):
    image = gradient(5, 6, 1)
    pxpsd.save(tmp_path / "g.psd", image)
    with pxpsd.open(tmp_path / "g.psd") as doc:
        rgb = doc.composite(space="rgb")
        assert rgb.shape == (5, 6, 3)
        for c in range(3):
            np.testing.assert_array_equal(rgb[..., c], image[..., 0])
        with pytest.raises(ValueError):
            doc.composite(dtype="int32")
        with pytest.raises(ValueError):
            doc.composite(space="cmyk")
        with pytest.raises(ValueError):
            doc.composite(color="adobe")


def _layered(tmp_path):
    red = np.zeros((10, 20, 4), np.uint8)
    red[..., 0] = 255
    red[..., 3] = 255
    blue = np.zeros((6, 8, 4), np.uint8)
    blue[..., 2] = 255
    blue[..., 3] = 200
    mask = np.full((6, 8), 255, np.uint8)
    mask[:, :4] = 0
    layers = [
        pxpsd.NewLayer(red, name="Background red", left=0, top=0),
        pxpsd.Group(
            "Folder ü",
            [
                pxpsd.NewLayer(blue, name="blue", left=3, top=2, opacity=128, blend_mode="multiply", mask=mask),
                pxpsd.NewLayer(blue[..., :3], name="hidden", left=-2, top=5, visible=False, clipping=True),
            ],
            blend_mode="normal",
        ),
        pxpsd.NewLayer(None, name="empty", fill_opacity=77),
    ]
    path = tmp_path / "layers.psd"
    pxpsd.save(path, layers, size=(20, 10))
    return path, red, blue, mask


def test_layer_tree_reads_back(tmp_path):
    path, red, blue, mask = _layered(tmp_path)
    with pxpsd.open(path) as doc:
        kinds = [(layer.name, layer.kind) for layer in doc.layers]
        assert kinds == [
            ("Background red", "pixel"),
            ("</Layer group>", "group_end"),
            ("blue", "pixel"),
            ("hidden", "pixel"),
            ("Folder ü", "group"),
            ("empty", "pixel"),
        ]
        bottom, marker, inner, hidden, folder, empty = doc.layers
        assert [layer.name for layer in doc.children] == ["Background red", "Folder ü", "empty"]
        assert folder.children == [inner, hidden] and inner.parent is folder and bottom.parent is None
        assert (inner.left, inner.top, inner.width, inner.height) == (3, 2, 8, 6)
        assert (hidden.left, hidden.top) == (-2, 5)
        assert (inner.opacity, inner.blend_mode, inner.blend_key) == (128, "multiply", "mul ")
        assert not hidden.visible and hidden.hidden and hidden.clipping and inner.visible
        assert empty.fill_opacity == 77 and empty.width == 0
        np.testing.assert_array_equal(bottom.pixels(), red)
        np.testing.assert_array_equal(inner.pixels(), blue)
        assert hidden.pixels().shape == (6, 8, 3)
        assert inner.mask is not None and inner.mask.bbox == (3, 2, 11, 8) and bottom.mask is None
        np.testing.assert_array_equal(inner.mask(), mask)
        assert "blue" in repr(inner) and "multiply" in repr(inner)


def test_composite_of_layers_is_the_rendering(tmp_path):
    path, red, blue, mask = _layered(tmp_path)
    with pxpsd.open(path) as doc:
        composite = doc.composite()
        rendered = doc.render()
        assert not doc.has_alpha  # every pixel is covered by the red background
        np.testing.assert_array_equal(composite, rendered[..., :3])
        assert (rendered[..., 3] == 255).all()
        # Outside the blue layer the red background shows unchanged.
        np.testing.assert_array_equal(composite[0, 0, :3], [255, 0, 0])


def test_saving_read_layers_keeps_them(tmp_path):
    path, *_ = _layered(tmp_path)
    copy = tmp_path / "copy.psd"
    with pxpsd.open(path) as doc:
        pxpsd.save(copy, doc.layers, size=doc.size)
        with pxpsd.open(copy) as again:
            assert [(l.name, l.kind, l.bbox, l.opacity, l.blend_key, l.visible) for l in again.layers] == [
                (l.name, l.kind, l.bbox, l.opacity, l.blend_key, l.visible) for l in doc.layers
            ]
            np.testing.assert_array_equal(again.composite(), doc.composite())


@pytest.mark.parametrize("band", [1, 7, 64, 1000])
def test_rows_in_bands_make_the_composite(tmp_path, band):
    image = gradient(61, 13, 3, np.uint16)
    pxpsd.save(tmp_path / "r.psd", image)
    with pxpsd.open(tmp_path / "r.psd") as doc:
        pieces = list(doc.rows(band=band))
        assert [top for top, _ in pieces] == list(range(0, 61, band))
        assert all(rows.shape[0] == min(band, 61 - top) for top, rows in pieces)
        np.testing.assert_array_equal(np.concatenate([rows for _, rows in pieces]), image)


def test_rows_hold_the_document_until_they_end(tmp_path):
    pxpsd.save(tmp_path / "r.psd", gradient(40, 10, 3))
    doc = pxpsd.open(tmp_path / "r.psd")
    rows = doc.rows(band=4)
    next(rows)
    with pytest.raises(pxpsd.Error, match="rows are being iterated"):
        doc.composite()
    rows.close()
    assert doc.composite().shape == (40, 10, 3)
    for top, _ in doc.rows(band=4):
        if top >= 8:
            break  # an iteration left early frees the document when dropped
    del _
    rows = None
    assert doc.composite().shape == (40, 10, 3)
    stuck = doc.rows(band=4)
    next(stuck)
    doc.close()  # closing stops an iteration that is still running
    with pytest.raises(pxpsd.Error, match="closed before its rows ended"):
        next(stuck)
    with pytest.raises(pxpsd.Error, match="closed"):
        doc.composite()


def test_rows_keep_an_unnamed_document_open(tmp_path):
    image = gradient(30, 10, 3)
    pxpsd.save(tmp_path / "r.psd", image)
    bands = [band for _, band in pxpsd.open(tmp_path / "r.psd").rows(band=8)]
    np.testing.assert_array_equal(np.concatenate(bands), image)


def test_loads_on_threads_of_their_own(tmp_path):
    image = gradient(300, 200, 3)
    paths = []
    for k in range(4):
        paths.append(tmp_path / f"t{k}.psd")
        pxpsd.save(paths[-1], np.roll(image, k, axis=1))
    results = {}

    def load(k):
        with pxpsd.open(paths[k], threads=2) as doc:
            results[k] = [doc.composite() for _ in range(3)]

    workers = [threading.Thread(target=load, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for k in range(4):
        for got in results[k]:
            np.testing.assert_array_equal(got, np.roll(image, k, axis=1))


def test_file_objects(tmp_path):
    image = gradient(12, 9, 3)
    path = tmp_path / "f.psd"
    pxpsd.save(path, image)
    data = path.read_bytes()
    with open(path, "rb") as real:
        doc = pxpsd.open(real)
    # The document keeps its own hold on a real file.
    np.testing.assert_array_equal(doc.composite(), image)
    doc.close()
    with pxpsd.open(io.BytesIO(data)) as doc:
        assert doc.name == "<stream>"
        np.testing.assert_array_equal(doc.composite(), image)
    reader, writer = os.pipe()
    feeder = threading.Thread(target=lambda: (os.write(writer, data), os.close(writer)))
    feeder.start()
    with os.fdopen(reader, "rb") as pipe, pxpsd.open(pipe) as doc:
        np.testing.assert_array_equal(doc.composite(), image)
    feeder.join()
    out = io.BytesIO()
    pxpsd.save(out, image)
    assert out.getvalue()[:4] == b"8BPS"
    with pxpsd.open(io.BytesIO(out.getvalue())) as doc:
        np.testing.assert_array_equal(doc.composite(), image)


def test_stream_copies_are_removed(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", None)
    pxpsd.save(tmp_path / "a.psd", gradient(4, 4, 3))
    doc = pxpsd.open(io.BytesIO((tmp_path / "a.psd").read_bytes()))
    assert len(list(tmp_path.glob("pxpsd-*"))) == 1
    doc.close()
    assert list(tmp_path.glob("pxpsd-*")) == []
    with pytest.raises(pxpsd.Error):
        pxpsd.open(io.BytesIO(b"not a document at all"))
    assert list(tmp_path.glob("pxpsd-*")) == []


def test_truncated_files_fail_with_the_modules_code(tmp_path):
    image = gradient(50, 40, 4)
    full = tmp_path / "full.psd"
    pxpsd.save(full, [pxpsd.NewLayer(image, name="only")])
    data = full.read_bytes()
    failures = set()
    for cut in (10, 30, 200, len(data) // 2, len(data) - 100, len(data) - 1):
        path = tmp_path / f"cut{cut}.psd"
        path.write_bytes(data[:cut])
        with pytest.raises(pxpsd.Error) as caught:
            with pxpsd.open(path) as doc:
                doc.composite()
                doc.layers[0].pixels()
        error = caught.value
        assert error.code < 1 and error.name.startswith("RC_")
        assert str(error).startswith(str(path) + ": ") and str(error).endswith(f"({error.name})")
        failures.add(error.name)
    assert "RC_READ_FAILED" in failures


def test_failures_outside_the_module(tmp_path):
    with pytest.raises(FileNotFoundError):
        pxpsd.open(tmp_path / "missing.psd")
    with pytest.raises(IsADirectoryError):
        pxpsd.open(tmp_path)
    (tmp_path / "text.psd").write_text("8BPS is not enough")
    with pytest.raises(pxpsd.Error) as caught:
        pxpsd.open(tmp_path / "text.psd")
    assert caught.value.code < 1
    with pytest.raises(ValueError):
        pxpsd.save(tmp_path / "x.psd", np.zeros((4, 4, 5), np.uint8))
    with pytest.raises(TypeError):
        pxpsd.save(tmp_path / "x.psd", np.zeros((4, 4), np.int64))
    with pytest.raises(ValueError):
        pxpsd.save(tmp_path / "x.psd", [pxpsd.NewLayer(np.zeros((2, 2, 3), np.uint8), blend_mode="sparkle")])
    assert not (tmp_path / "x.psd").exists()


def test_failed_save_keeps_what_was_there(tmp_path):
    target = tmp_path / "keep.psd"
    target.write_bytes(b"precious")
    too_wide = np.zeros((1, 300_001, 1), np.uint8)
    with pytest.raises(pxpsd.Error):
        pxpsd.save(target, too_wide)
    assert target.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.psd"]


def test_document_description_and_repr(tmp_path):
    profile = bytes(range(256)) * 2
    pxpsd.save(tmp_path / "p.psd", gradient(3, 5, 3), profile=profile)
    with pxpsd.open(tmp_path / "p.psd") as doc:
        assert doc.profile == profile
        assert doc.has_real_merged_image
        assert doc.channels == 3 and doc.layers == [] and len(doc) == 0
        assert repr(doc) == "<pxpsd.Document %r 5x3 rgb 8-bit PSD, 0 layer records>" % str(tmp_path / "p.psd")
    assert "closed" in repr(doc) and doc.closed


def test_loads_let_other_threads_run(tmp_path):
    # With a long switch interval another thread gets the interpreter only
    # when a call gives its lock up: the spinner counts during the load
    # only if the module decodes without the interpreter's lock.
    image = np.zeros((2000, 3000, 3), np.uint8)
    image[::7] = 200
    pxpsd.save(tmp_path / "big.psd", image)
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1

    interval = sys.getswitchinterval()
    with pxpsd.open(tmp_path / "big.psd", threads=1) as doc:
        sys.setswitchinterval(0.5)
        spinner = threading.Thread(target=spin)
        try:
            spinner.start()
            before = counter[0]
            doc.composite()
            during = counter[0] - before
        finally:
            stop.set()
            sys.setswitchinterval(interval)
            spinner.join()
    assert during > 0


def test_srgb_conversion_of_an_srgb_document_keeps_its_colours(tmp_path):
    image = gradient(20, 30, 3)
    pxpsd.save(tmp_path / "s.psd", image, srgb=True)
    with pxpsd.open(tmp_path / "s.psd") as doc:
        assert doc.profile is not None and "sRGB" in doc.profile_name
        converted = doc.composite(color="srgb").astype(int)
    assert np.abs(converted - image).max() <= 1


def test_float_images_are_written_at_16_bits(tmp_path):
    image = np.linspace(-0.5, 1.5, 8 * 9 * 3, dtype=np.float32).reshape(8, 9, 3)
    pxpsd.save(tmp_path / "f.psd", image)
    with pxpsd.open(tmp_path / "f.psd") as doc:
        assert doc.depth == 16
        np.testing.assert_allclose(doc.composite(dtype="float32"), np.clip(image, 0, 1), atol=1 / 65535)


def test_rows_of_the_rendering(tmp_path):
    path, *_ = _layered(tmp_path)
    with pxpsd.open(path) as doc:
        bands = [band for _, band in doc.rows(band=3, source="render")]
        np.testing.assert_array_equal(np.concatenate(bands), doc.render())
        with pytest.raises(ValueError):
            doc.rows(source="layer")


def test_default_bands_stay_small_on_wide_documents(tmp_path):
    # 40,000 pixels of RGB and an alpha's room: 160,000 bytes a row, 52 rows in 8 MiB.
    image = gradient(60, 40000, 3)
    pxpsd.save(tmp_path / "wide.psd", image)
    with pxpsd.open(tmp_path / "wide.psd") as doc:
        tops = [(top, band.shape[0]) for top, band in doc.rows()]
        narrow = [band.shape[0] for _, band in doc.rows(band=None, dtype="uint16")]
    assert tops == [(0, 52), (52, 8)]
    assert narrow == [26, 26, 8]
