"""Shared fixtures: the corpus and the real-world files when their folders
are given ($PXPSD_CORPUS, $PXPSD_WILD), and documents the tests write."""

import json
import os
import pathlib

import numpy as np
import pytest


def _folder(variable):
    value = os.environ.get(variable)
    return pathlib.Path(value) if value and os.path.isdir(value) else None


CORPUS = _folder("PXPSD_CORPUS")
WILD = _folder("PXPSD_WILD")


@pytest.fixture(scope="session")
def manifest():
    if CORPUS is None:
        pytest.skip("PXPSD_CORPUS is not set")
    return json.loads((CORPUS / "manifest.json").read_text())


@pytest.fixture(scope="session")
def wild():
    if WILD is None:
        pytest.skip("PXPSD_WILD is not set")
    return WILD


def gradient(height, width, channels, dtype=np.uint8):
    """A picture whose every sample differs from its neighbours'."""
    top = np.iinfo(dtype).max
    y, x, c = np.mgrid[0:height, 0:width, 0:channels]
    values = (x * 7 + y * 13 + c * 61) * (top // 255 if top > 255 else 1) + (x * y) % 251
    return (values % (top + 1)).astype(dtype)


def psd_tools_layer_records(reference):
    """psd-tools' layer records in file order, wherever the file keeps them
    (the layer info, or the 16- and 32-bit documents' tagged blocks)."""
    section = reference._record.layer_and_mask_information
    if section.layer_info is not None and section.layer_info.layer_records:
        return list(section.layer_info.layer_records)
    from psd_tools.constants import Tag

    for key in (Tag.LAYER_16, Tag.LAYER_32):
        if section.tagged_blocks is not None and key in section.tagged_blocks:
            return list(section.tagged_blocks.get_data(key).layer_records)
    return []
