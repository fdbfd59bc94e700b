#!/usr/bin/env bash
# The sample the README starts with, end to end: make_sample.py writes it,
# `pxpsd info --json` describes it (parsed by Python's json), `pxpsd load`
# decodes it to the pixels psd-tools reads, and `pxpsd save` writes a PSD
# that psd-tools reads back as the same picture.
set -euo pipefail
pxpsd=$1
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/../../scripts/make_sample.py" "$work/sample.psd" --layers --dpi 300
"$pxpsd" info "$work/sample.psd" --json >"$work/info.json"
/usr/bin/python3 - "$work/info.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    info = json.load(f)
keys = ["file", "format", "width", "height", "bitsPerPixel", "sizeInBytes", "compressionName", "pageCount",
        "pixelOrder", "infoFlags", "xResolution", "yResolution", "layerCount", "colorMode", "colorModeCode",
        "channels", "depth", "extraChannels", "mergedTransparency", "realMergedImage", "version", "spotChannels",
        "profileSize", "profileName", "layers", "result"]
assert list(info) == keys, list(info)
assert (info["width"], info["height"], info["bitsPerPixel"]) == (256, 192, 24), info
assert info["compressionName"] == "Run Length" and info["xResolution"] == 300, info
assert info["result"] == "RC_SUCCESS" and info["layerCount"] == 2, info
assert [l["index"] for l in info["layers"]] == [0, 1], info["layers"]
assert info["colorMode"] == "RGB" and info["channels"] == 3 and info["depth"] == 8, info
assert all(isinstance(l["name"], str) for l in info["layers"]), info["layers"]
assert all((l["width"], l["height"], l["left"], l["top"]) == (256, 192, 0, 0) for l in info["layers"])
PY

"$pxpsd" load "$work/sample.psd" "$work/sample.png"
"$pxpsd" save "$work/sample.png" "$work/saved.psd"
/usr/bin/python3 - "$work" <<'PY'
import sys
from PIL import Image
from psd_tools import PSDImage
work = sys.argv[1]
loaded = Image.open(f"{work}/sample.png")
assert loaded.mode == "RGB" and loaded.size == (256, 192), (loaded.mode, loaded.size)
assert loaded.info.get("dpi", (0, 0))[0] > 299, loaded.info
oracle = PSDImage.open(f"{work}/sample.psd").topil().convert("RGB")
assert loaded.tobytes() == oracle.tobytes(), "pxpsd load differs from psd-tools"
saved = PSDImage.open(f"{work}/saved.psd")
assert (saved.width, saved.height, saved.channels, saved.depth) == (256, 192, 3, 8)
assert saved.topil().convert("RGB").tobytes() == loaded.tobytes(), "psd-tools reads another picture"
PY
echo "sample: info, load and save agree with psd-tools"
