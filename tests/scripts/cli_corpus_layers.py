"""Exports every corpus file whose layers are in scope with `pxpsd layers`
and compares layers.json with the manifest (positions, sizes, names,
opacity, clipping, blend keys) and each layer PNG with the stored layer
planes (exactly for grey and RGB files; CMYK layers are converted, so their
colour only within a mean distance of the simple conversion). Then writes
the export back with `pxpsd save --from-layers`, exports that file again
and checks that the second export holds the same layers and pixels.

usage: cli_corpus_layers.py PXPSD CORPUS WORKDIR
"""
import json
import os
import subprocess
import sys

from PIL import Image

PXPSD, CORPUS, WORK = sys.argv[1:4]
failures = []
counts = {"files": 0, "layers": 0, "empty": 0, "pixels": 0, "names": 0, "roundtrip files": 0,
          "roundtrip layers": 0}
name_mismatches = []
# CMYK layers are converted by the colour library; only a gross fault (no
# inversion, swapped planes) moves the mean this far from the simple formula
# (the corpus layers are within 0.4).
CONVERTED_MEAN_LIMIT = 2.0


def run(*args):
    p = subprocess.run([PXPSD, *args], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"pxpsd {' '.join(args)}: exit {p.returncode}: {p.stderr.strip()}")
    return p


def channel_planes(entry, layer):
    """Channel id -> bytes of that channel's rectangle, from the layer's plane dump."""
    with open(os.path.join(CORPUS, layer["planes_file"]), "rb") as f:
        data = f.read()
    return {c["id"]: data[c["planes_offset"]:c["planes_offset"] + c["planes_bytes"]] for c in layer["channels"]}


def cmyk_to_rgb(planes):
    """The simple conversion of stored CMYK samples (255 = no ink)."""
    k = planes[3]
    return [bytes(c * kk // 255 for c, kk in zip(planes[i], k)) for i in range(3)]


def expected_layer(entry, layer):
    """(Pillow mode, bytes, exact) of the layer PNG, or None where only the size can be checked."""
    planes = channel_planes(entry, layer)
    mode = entry["header"]["mode"]
    colour = {1: [0], 3: [0, 1, 2], 4: [0, 1, 2, 3]}.get(mode)
    if colour is None or any(c not in planes for c in colour):
        return None
    chans = [planes[c] for c in colour]
    if mode == 4:
        chans = cmyk_to_rgb(chans)
    chans += [planes[-1]] if -1 in planes else []
    pil = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[len(chans)]
    return pil, bytes(b for px in zip(*chans) for b in px), mode != 4


def close_enough(got, want, channels):
    """CMYK: colour within a small mean distance (converters differ), alpha exact."""
    alpha = channels == 4
    colour = [abs(a - b) for i, (a, b) in enumerate(zip(got, want)) if not (alpha and i % 4 == 3)]
    if alpha and got[3::4] != want[3::4]:
        return False
    return sum(colour) / max(len(colour), 1) <= CONVERTED_MEAN_LIMIT


def check_json_layer(entry, layer, got):
    where = f"layer {layer['index']}"
    empty = layer["width"] == 0 or layer["height"] == 0
    want = {"index": layer["index"], "left": layer["left"], "top": layer["top"],
            "width": 0 if empty else layer["width"], "height": 0 if empty else layer["height"]}
    if not empty:
        want.update(opacity=layer["opacity"], clipping=layer["clipping"], blendKey=layer["blend_key"],
                    hasTransparency=any(c["id"] == -1 for c in layer["channels"]))
    for key, value in want.items():
        if got.get(key) != value:
            raise RuntimeError(f"{where}: {key} {got.get(key)!r}, manifest {value!r}")
    if "result" in got:
        raise RuntimeError(f"{where}: result {got['result']}")
    if empty:
        counts["empty"] += 1
        return
    if got["name"] == layer["expected_name"]:
        counts["names"] += 1
    else:
        name_mismatches.append(f"{entry['file']} {where}: {got['name']!r} (manifest {layer['expected_name']!r})")


def check_layer_png(entry, layer, out):
    if layer["width"] == 0 or layer["height"] == 0:
        if os.path.exists(os.path.join(out, f"layer-{layer['index']}.png")):
            raise RuntimeError(f"layer {layer['index']}: a PNG for an empty layer")
        return
    im = Image.open(os.path.join(out, f"layer-{layer['index']}.png"))
    im.load()
    if im.size != (layer["width"], layer["height"]):
        raise RuntimeError(f"layer {layer['index']}: PNG size {im.size}")
    want = expected_layer(entry, layer)
    if want is None:
        return
    mode, data, exact = want
    same = im.tobytes() == data if exact else close_enough(im.tobytes(), data, len(mode))
    if im.mode != mode or not same:
        raise RuntimeError(f"layer {layer['index']}: PNG ({im.mode}) differs from the planes ({mode})")
    counts["pixels"] += 1


def same_pixels(a_path, b_path):
    a, b = Image.open(a_path), Image.open(b_path)
    # A layer without transparency comes back with an opaque one: the save
    # always writes a transparency channel.
    return a.size == b.size and a.convert("RGBA").tobytes() == b.convert("RGBA").tobytes()


def check_roundtrip(first, out):
    saved = out + ".psd"
    run("save", "--from-layers", out, saved)
    again = out + ".again"
    run("layers", saved, again)
    with open(os.path.join(again, "layers.json")) as f:
        second = json.load(f)
    for key in ("width", "height", "xResolution", "yResolution"):
        # A file without a resolution is saved at 72 dpi.
        want = 72 if first[key] is None else first[key]
        if second[key] != want:
            raise RuntimeError(f"round trip: {key} {second[key]} != {want}")
    if len(second["layers"]) != len(first["layers"]):
        raise RuntimeError("round trip: layer count differs")
    # The fields save writes back; the layer tree's are the description's own.
    kept = ("index", "name", "left", "top", "width", "height", "opacity", "clipping", "blendKey", "hasTransparency")
    # A transparent composite goes through the document save, which stores
    # an empty layer's rectangle as zeros; the classic save keeps its place.
    with Image.open(os.path.join(out, "composite.png")) as composite:
        placed_empty = composite.mode not in ("RGBA", "LA")
    for position, (a, b) in enumerate(zip(first["layers"], second["layers"])):
        # A record without a key is written with the default one.
        a = dict({k: a[k] for k in kept}, blendKey=a["blendKey"] or "norm")
        b = dict({k: b[k] for k in kept}, blendKey=b["blendKey"] or "norm")
        # The classic save gives every layer with pixels a transparency
        # channel; the document save keeps what layers.json says.
        given = {a["hasTransparency"], a["hasTransparency"] or (a["width"] > 0 and a["height"] > 0)}
        a = dict(a, hasTransparency=b["hasTransparency"] if b["hasTransparency"] in given else a["hasTransparency"])
        if a["name"] == "":
            a["name"] = "MORV%3d" % position  # the writer's name for a layer without one
        if not placed_empty and not (a["width"] and a["height"]):
            a = dict(a, left=0, top=0)
        if a != b:
            raise RuntimeError(f"round trip: layer {a['index']}: {b} != {a}")
        if a["width"] and a["height"]:
            name = f"layer-{a['index']}.png"
            if not same_pixels(os.path.join(out, name), os.path.join(again, name)):
                raise RuntimeError(f"round trip: {name} pixels differ")
        counts["roundtrip layers"] += 1
    counts["roundtrip files"] += 1


def check_file(entry):
    path = os.path.join(CORPUS, entry["file"])
    out = os.path.join(WORK, entry["file"][:-4])
    # The expected planes are the classic CMYK formula's.
    run("layers", path, out, "--no-icc")
    with open(os.path.join(out, "layers.json")) as f:
        got = json.load(f)
    if (got["width"], got["height"]) != (entry["header"]["width"], entry["header"]["height"]):
        raise RuntimeError(f"canvas {got['width']}x{got['height']}")
    if len(got["layers"]) != len(entry["layers"]):
        raise RuntimeError(f"{len(got['layers'])} layers, manifest {len(entry['layers'])}")
    for layer, g in zip(entry["layers"], got["layers"]):
        check_json_layer(entry, layer, g)
        check_layer_png(entry, layer, out)
        counts["layers"] += 1
    counts["files"] += 1
    check_roundtrip(got, out)


def main():
    with open(os.path.join(CORPUS, "manifest.json")) as f:
        manifest = json.load(f)
    for entry in manifest["files"]:
        if not entry.get("layers_in_scope"):
            continue
        try:
            check_file(entry)
        except Exception as e:  # one line per file, then go on with the others
            failures.append(f"{entry['file']}: {e}")
    for line in name_mismatches:
        print("name:", line)
    for line in failures:
        print("FAIL", line)
    print("checked:", ", ".join(f"{k} {v}" for k, v in counts.items()),
          f"(names differing from the manifest: {len(name_mismatches)})")
    return 1 if failures else 0


sys.exit(main())
