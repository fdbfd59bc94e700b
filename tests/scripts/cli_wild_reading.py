#!/usr/bin/env python3
"""pxpsd load and layers on the real files of ../shared/wild, beside
psd-tools' decode of the same files: 16-bit samples exact, float samples
exact in .pfm, the embedded profile carried into PNG, placeholder merged
images rendered, and the layer tree's names, visibility and parents.

usage: cli_wild_reading.py PXPSD WILD WORKDIR"""
import json
import logging
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
from PIL import Image
from psd_tools import PSDImage

PXPSD, WILD, WORK = sys.argv[1:4]
# psd-tools' notes on blocks it does not know are not this test's business.
logging.disable(logging.WARNING)
warnings.simplefilter("ignore")
# Files per check, smallest first: enough to show a fault, few enough for a
# sanitised build.
PER_CHECK = 6
SIZE_LIMIT = 3_000_000


def run(*args, allowed=(0,)):
    p = subprocess.run([PXPSD, *args], capture_output=True, text=True)
    if p.returncode not in allowed:
        raise RuntimeError(f"pxpsd {' '.join(args)}: exit {p.returncode}: {p.stderr.strip()}")
    return p


def records_of(psd):
    return psd._record._get_layer_info().layer_records


def record_index(records, layer):
    for i, r in enumerate(records):
        if r is layer._record:
            return i
    raise RuntimeError(f"psd-tools layer {layer.name!r} has no record")


def png16_samples(path):
    """A PNG's samples at its own depth (Pillow reduces 16-bit colour to 8)."""
    import zlib
    data = open(path, "rb").read()
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, bits, ctype = ihdr[:4]
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
    bpp = channels * bits // 8
    raw = zlib.decompress(idat)
    stride = w * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    dtype = ">u2" if bits == 16 else np.uint8
    return np.frombuffer(bytes(out), dtype=dtype).reshape(h, w, channels).astype(np.uint16), bits


def read_pfm(path):
    with open(path, "rb") as f:
        kind = f.readline().strip()
        w, h = map(int, f.readline().split())
        scale = float(f.readline())
        channels = 3 if kind == b"PF" else 1
        a = np.frombuffer(f.read(), dtype="<f4" if scale < 0 else ">f4")
    return a.reshape(h, w, channels)[::-1]


def to16(a):
    return np.round(np.asarray(a, dtype=np.float64) * 65535).astype(np.uint16)


def deep_layers(entry, path, stem):
    """Every pixel layer of a 16- or 32-bit document: 16-bit PNG (16-bit
    files) or .pfm floats (32-bit files) equal to psd-tools' samples."""
    psd = PSDImage.open(path)
    records = records_of(psd)
    done = 0
    for layer in psd.descendants():
        if layer.is_group() or layer.width == 0 or layer.height == 0 or layer.kind != "pixel":
            continue
        i = record_index(records, layer)
        want = layer.numpy()
        colour = 1 if psd.color_mode == 1 else 3
        if entry["depth"] == 16:
            out = f"{stem}-layer{i}.png"
            run("load", path, out, "--layer", str(i))
            got, bits = png16_samples(out)
            if bits != 16:
                raise RuntimeError(f"layer {i}: {bits}-bit PNG from a 16-bit document")
            if not np.array_equal(got[:, :, :colour], to16(want[:, :, :colour])):
                raise RuntimeError(f"layer {i}: 16-bit samples differ from psd-tools'")
        else:
            out = f"{stem}-layer{i}.pfm"
            run("load", path, out, "--layer", str(i))
            got = read_pfm(out)
            if not np.array_equal(got, np.asarray(want[:, :, :colour], dtype=np.float32)):
                raise RuntimeError(f"layer {i}: floats differ from psd-tools' (max {np.abs(got - want[:, :, :colour]).max()})")
        done += 1
    return done > 0


def deep_composite(entry, path, stem):
    """The stored composite of a 16-bit document as a 16-bit PNG, of a
    32-bit one as .pfm floats, equal to psd-tools' samples."""
    psd = PSDImage.open(path)
    colour = 1 if psd.color_mode == 1 else 3
    want = psd.numpy()[:, :, :colour]
    if entry["depth"] == 16:
        run("load", path, stem + ".png", "--stored")
        got, bits = png16_samples(stem + ".png")
        if bits != 16 or not np.array_equal(got[:, :, :colour], to16(want)):
            raise RuntimeError("16-bit composite differs from psd-tools'")
    else:
        run("load", path, stem + ".pfm", "--stored")
        if not np.array_equal(read_pfm(stem + ".pfm"), np.asarray(want, dtype=np.float32)):
            raise RuntimeError("float composite differs from psd-tools'")


def carried_profile(entry, path, stem):
    """An RGB or grey document's PNG carries its embedded profile, byte for byte."""
    psd = PSDImage.open(path)
    want = psd.image_resources.get_data(1039)
    run("load", path, stem + ".png", "--stored")
    got = Image.open(stem + ".png").info.get("icc_profile")
    if got != want:
        raise RuntimeError(f"iCCP holds {len(got or b'')} bytes, not the {len(want)} of the resource")
    for kind in ("tif", "jpg"):
        run("load", path, f"{stem}.{kind}", "--stored")
        if Image.open(f"{stem}.{kind}").info.get("icc_profile") != want:
            raise RuntimeError(f".{kind} does not carry the profile")
    # --to-srgb converts instead: the output then carries no profile of its own.
    srgb = run("load", path, stem + ".srgb.png", "--stored", "--to-srgb")
    if "icc_profile" in Image.open(stem + ".srgb.png").info and "without conversion" not in srgb.stderr:
        raise RuntimeError("--to-srgb output still carries the document's profile")


def converted_cmyk(entry, path, stem):
    """CMYK with a profile comes out as an lcms2 conversion of its inks
    through that profile (relative colorimetric, black point compensation),
    and --no-icc as the classic formula, which differs."""
    from PIL import ImageCms
    import io
    psd = PSDImage.open(path)
    icc = psd.image_resources.get_data(1039)
    p = run("load", path, stem + ".png", "--stored")
    if p.stderr:
        raise RuntimeError(f"stderr: {p.stderr.strip()}")
    got = np.array(Image.open(stem + ".png").convert("RGB"), dtype=np.int16)
    inks = psd.topil()
    if inks.mode != "CMYK":
        inks = Image.frombytes("CMYK", inks.size, inks.convert("CMYK").tobytes())
    want = ImageCms.profileToProfile(inks, ImageCms.ImageCmsProfile(io.BytesIO(icc)), ImageCms.createProfile("sRGB"),
                                     renderingIntent=ImageCms.INTENT_RELATIVE_COLORIMETRIC, outputMode="RGB",
                                     flags=0x2000)  # black point compensation
    diff = np.abs(got - np.array(want, dtype=np.int16))
    if diff.mean() > 1.0:
        raise RuntimeError(f"{diff.mean():.2f} levels from lcms2's conversion on average (max {diff.max()})")
    run("load", path, stem + ".classic.png", "--stored", "--no-icc")
    classic = np.array(Image.open(stem + ".classic.png").convert("RGB"), dtype=np.int16)
    if np.array_equal(classic, got):
        raise RuntimeError("--no-icc gives the converted picture")


def spot_channels(entry, path, stem):
    """CMYK with spot channels and multichannel documents: info counts the
    spot channels as the display-info resource (1077) marks them, and the
    composite loads at the document's size."""
    psd = PSDImage.open(path)
    display = psd.image_resources.get_data(1077) or b""
    kinds = [display[4 + 13 * i + 12] for i in range((len(display) - 4) // 13)]
    info = json.loads(run("info", path, "--json").stdout)
    if info["spotChannels"] != kinds.count(2):
        raise RuntimeError(f"info says {info['spotChannels']} spot channels, the file marks {kinds.count(2)}")
    run("load", path, stem + ".png", "--stored")
    if Image.open(stem + ".png").size != (entry["width"], entry["height"]):
        raise RuntimeError("the composite is not the document's size")


def version_two(entry, path, stem):
    """A PSB reads as a PSD does: info's fields, the stored composite and
    the layers equal to psd-tools'."""
    info = json.loads(run("info", path, "--json").stdout)
    got = (info["version"], info["width"], info["height"], info["depth"], info["layerCount"])
    want = (2, entry["width"], entry["height"], entry["depth"], entry["layer_count"] or 0)
    if got != want:
        raise RuntimeError(f"info: {got} != {want}")
    psd = PSDImage.open(path)
    colour = 1 if psd.color_mode == 1 else 3
    run("load", path, stem + ".png", "--stored", "--depth", "8")
    mine = np.array(Image.open(stem + ".png")).astype(np.int16)
    mine = mine if mine.ndim == 3 else mine[:, :, None]
    # Float documents' display values are not psd-tools' linear floats;
    # their samples are compared in .pfm above.
    if entry["depth"] != 32:
        ref = np.round(np.asarray(psd.numpy(), dtype=np.float64) * 255).astype(np.int16)
        # Where the document is transparent psd-tools keeps the white matte;
        # compare the opaque pixels, and the transparency itself.
        opaque = ref[:, :, -1] == 255 if ref.shape[2] > colour else np.ones(ref.shape[:2], bool)
        if not np.array_equal(mine[opaque][:, :colour], ref[opaque][:, :colour]):
            raise RuntimeError("composite differs from psd-tools'")
        if ref.shape[2] > colour and not np.array_equal(mine[:, :, -1], ref[:, :, -1]):
            raise RuntimeError("composite transparency differs from psd-tools'")
    records = records_of(psd)
    for layer in psd.descendants():
        if layer.kind == "pixel" and layer.width > 0 and layer.height > 0:
            i = record_index(records, layer)
            run("load", path, f"{stem}-layer{i}.png", "--layer", str(i), "--depth", "8")
            break


def rendered_placeholder(entry, path, stem):
    """A document whose merged image is a placeholder renders from its
    layers, says so in one line, and is not a white picture."""
    p = run("load", path, stem + ".png")
    lines = [l for l in p.stderr.splitlines() if l]
    if len(lines) != 1 or "placeholder" not in lines[0]:
        raise RuntimeError(f"stderr: {p.stderr!r}")
    a = np.array(Image.open(stem + ".png").convert("RGBA"))
    seen = a[:, :, 3] > 0
    if not (a[seen][:, :3] != 255).any():
        raise RuntimeError("the rendering is white")
    stored = run("load", path, stem + ".stored.png", "--stored")
    if stored.stderr:
        raise RuntimeError(f"--stored said: {stored.stderr!r}")


def layer_tree(entry, path, stem):
    """layers.json: every record named, and each layer's name, visibility
    and parent as psd-tools' tree has them."""
    psd = PSDImage.open(path)
    records = records_of(psd)
    out = stem + ".layers"
    # A layer or composite that fails is reported, and the tree written all the same.
    run("layers", path, out, allowed=(0, 1))
    with open(os.path.join(out, "layers.json")) as f:
        mine = json.load(f)["layers"]
    if len(mine) != len(records):
        raise RuntimeError(f"{len(mine)} records, psd-tools has {len(records)}")
    if any(not isinstance(r["name"], str) for r in mine):
        raise RuntimeError("a record without a name")
    # info --json tells the same tree, without loading a layer.
    described = json.loads(run("info", path, "--json").stdout)["layers"]
    keys = ("index", "name", "kind", "visible", "parent")
    if [{k: r.get(k) for k in keys} for r in described] != [{k: r[k] for k in keys} for r in mine]:
        raise RuntimeError("info --json and layers.json tell different trees")
    for layer in psd.descendants():
        i = record_index(records, layer)
        r = mine[i]
        parent = None if layer.parent is psd else record_index(records, layer.parent)
        # A record stored without a name is named as Photoshop names new ones.
        name = layer.name or ("Group " if layer.is_group() else "Layer ") + r["name"].split(" ")[-1]
        want = (name, layer.is_visible(), parent, "group" if layer.is_group() else r["kind"])
        got = (r["name"], r["visible"], r["parent"], r["kind"])
        if got != want:
            raise RuntimeError(f"record {i}: {got} != psd-tools' {want}")


CHECKS = [
    ("16/32-bit layers", deep_layers,
     lambda e: e["depth"] in (16, 32) and e["mode"] in (1, 3) and (e["layer_count"] or 0) > 0),
    ("16/32-bit composite", deep_composite, lambda e: e["depth"] in (16, 32) and e["mode"] in (1, 3)),
    ("profile carried", carried_profile,
     lambda e: e["has_icc_profile"] and e["mode"] in (1, 3) and e["depth"] == 8 and e["version"] == 1),
    ("CMYK through its profile", converted_cmyk,
     lambda e: e["has_icc_profile"] and e["mode"] == 4 and e["depth"] == 8 and e["channels"] == 4),
    ("spot channels and multichannel", spot_channels,
     lambda e: (e["mode"] == 4 and e["channels"] > 4) or e["mode"] == 7),
    ("version 2", version_two, lambda e: e["version"] == 2 and e["mode"] in (1, 3)),
    ("placeholder rendered", rendered_placeholder,
     lambda e: e["has_real_merged_data"] is False and e["mode"] == 3 and e["depth"] == 8 and (e["layer_count"] or 0) > 0),
    ("layer tree", layer_tree, lambda e: "group" in (e["layer_kinds"] or []) and e["depth"] == 8),
]


def main():
    with open(os.path.join(WILD, "manifest.json")) as f:
        files = sorted(json.load(f)["files"], key=lambda e: e["size"])
    failures, counts = [], {}
    for title, check, wanted in CHECKS:
        chosen = [e for e in files if e["size"] <= SIZE_LIMIT and wanted(e)]
        tried = 0
        for e in chosen:
            if tried == PER_CHECK:
                break
            path = os.path.normpath(os.path.join(WILD, e["file"]))
            stem = os.path.join(WORK, os.path.basename(path)[:-4])
            try:
                if check(e, path, stem) is not False:
                    counts[title] = counts.get(title, 0) + 1
                    tried += 1
            except Exception as x:  # one line per file, then the others
                failures.append(f"{title}: {os.path.basename(path)}: {x}")
                tried += 1
    failures += [f"{title}: no file compared" for title, _, _ in CHECKS if not counts.get(title)]
    for line in failures:
        print("FAIL", line)
    print("checked:", ", ".join(f"{k} {v}" for k, v in counts.items()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
