"""Choosing the layers a rendering shows (Document.render(layers=...)),
beside psd-tools' composite of the same choice."""

import warnings

import numpy as np
import pytest

import pxpsd

H, W = 16, 24


def _picture(height, width, rgb, alpha):
    image = np.zeros((height, width, 4), np.uint8)
    image[..., :3] = rgb
    image[..., 3] = alpha
    return image


@pytest.fixture(scope="module")
def chooser(tmp_path_factory):
    """Records bottom first: ground, the folder's marker, a, c (hidden, inside
    a's rectangle), folder, b (hidden), top (multiply)."""
    y, x = np.mgrid[0:H, 0:W]
    ground = np.stack([x * 10, y * 15, (x + y) * 5, np.full_like(x, 255)], -1).astype(np.uint8)
    a = _picture(8, 10, (200, 40, 0), np.arange(10, dtype=np.uint8)[None, :] * 25)
    layers = [
        pxpsd.NewLayer(ground, name="ground"),
        pxpsd.Group(
            "folder",
            [
                pxpsd.NewLayer(a, name="a", left=2, top=3),
                pxpsd.NewLayer(_picture(4, 4, (250, 250, 0), 255), name="c", left=4, top=5, visible=False),
            ],
            blend_mode="normal",
        ),
        pxpsd.NewLayer(_picture(6, 6, (0, 220, 0), 255), name="b", left=10, top=4, opacity=200, visible=False),
        pxpsd.NewLayer(_picture(16, 6, (0, 0, 255), 128), name="top", left=14, blend_mode="multiply"),
    ]
    path = tmp_path_factory.mktemp("choice") / "choice.psd"
    pxpsd.save(path, layers, size=(W, H))
    return path


def _index(doc, name):
    return next(layer.index for layer in doc.layers if layer.name == name)


def _psd_tools_rendering(path, shown):
    """psd-tools' composite of the records named in `shown`, as RGBA floats."""
    psd_tools = pytest.importorskip("psd_tools")
    from psd_tools.composite import composite

    warnings.filterwarnings("ignore")
    color, _, alpha = composite(psd_tools.PSDImage.open(path), layer_filter=lambda layer: layer.name in shown)
    return np.concatenate([color, alpha], axis=2)


def _premultiplied(rgba):
    return rgba[..., :3] * rgba[..., 3:]


# (what is asked, the records expected shown). Names stand for the records;
# the folder is shown whenever something inside it is.
CHOICES = [
    ("as stored", None, {"ground", "folder", "a", "top"}),
    ("nothing", [], set()),
    ("one layer", ["ground"], {"ground"}),
    ("a hidden layer", ["b"], {"b"}),
    ("a hidden layer in a folder", ["c"], {"c", "folder"}),
    ("a folder alone holds nothing shown", ["folder"], {"folder"}),
    ("by index", [0, np.int64(6)], {"ground", "top"}),
    ("a test of each record", lambda layer: layer.name != "top", {"ground", "folder", "a", "c", "b"}),
]


@pytest.mark.parametrize("asked, shown", [c[1:] for c in CHOICES], ids=[c[0] for c in CHOICES])
def test_the_chosen_records_as_psd_tools_composites_them(chooser, asked, shown):
    with pxpsd.open(chooser) as doc:
        if isinstance(asked, list):
            # Names in the table stand for the Layer objects.
            asked = [doc.layers[_index(doc, item)] if isinstance(item, str) else item for item in asked]
        mine = doc.render(dtype="float32", layers=asked)
        # Through bands, the same rows.
        bands = [band for _, band in doc.rows(band=5, dtype="float32", source="render", layers=asked)]
        np.testing.assert_array_equal(np.concatenate(bands), mine)
    theirs = _psd_tools_rendering(chooser, shown)
    assert mine.shape == theirs.shape == (H, W, 4)
    assert np.abs(mine[..., 3] - theirs[..., 3]).max() <= 1.5 / 255
    assert np.abs(_premultiplied(mine) - _premultiplied(theirs)).max() <= 1.5 / 255


def test_known_pixels_of_a_choice(chooser):
    with pxpsd.open(chooser) as doc:
        np.testing.assert_array_equal(doc.render(layers=None), doc.render())
        only_c = doc.render(layers=[_index(doc, "c")])
        np.testing.assert_array_equal(only_c[6, 5], [250, 250, 0, 255])
        assert (only_c[:, :4, 3] == 0).all() and (only_c[:, 8:, 3] == 0).all()
        nothing = doc.render(layers=lambda layer: False)
        assert (nothing[..., 3] == 0).all()
        # The choice is the call's alone: the file's visibility stays.
        assert not doc.layers[_index(doc, "c")].visible
        np.testing.assert_array_equal(doc.render(layers=None)[6, 5], doc.render()[6, 5])


def test_the_test_is_asked_about_every_record_but_the_markers(chooser):
    asked = []
    with pxpsd.open(chooser) as doc:
        doc.render(layers=lambda layer: asked.append(layer.name) or True)
    assert asked == ["ground", "a", "c", "folder", "b", "top"]


def test_choices_that_are_no_records(chooser, tmp_path):
    pxpsd.save(tmp_path / "other.psd", [pxpsd.NewLayer(np.zeros((2, 2, 3), np.uint8), name="x")], size=(2, 2))
    with pxpsd.open(chooser) as doc, pxpsd.open(tmp_path / "other.psd") as other:
        count = len(doc.layers)
        with pytest.raises(IndexError):
            doc.render(layers=[count])
        with pytest.raises(IndexError):
            doc.render(layers=[-1])
        with pytest.raises(ValueError, match="another document"):
            doc.render(layers=other.layers)
        with pytest.raises(TypeError):
            doc.render(layers="ground")
        with pytest.raises(TypeError):
            doc.render(layers=[True])
        with pytest.raises(ValueError, match="render"):
            doc.rows(layers=[0])
        # The document serves on after each refusal.
        assert doc.render(layers=[0]).shape == (H, W, 4)
