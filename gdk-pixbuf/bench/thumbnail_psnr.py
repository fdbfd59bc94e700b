#!/usr/bin/env python3
"""Thumbnails of every document in a folder through gdk-pixbuf-thumbnailer
and the built loader, each scored against the module's own composite
(`pxpsd load --to-srgb --depth 8`) shrunk to the thumbnail's size by the
same area filter, in PSNR over alpha-weighted RGBA. A document smaller than
the thumbnail, which gdk-pixbuf enlarges, is scored the other way round:
the thumbnail shrunk back to the document's size.

usage: thumbnail_psnr.py BUILD_DIR FOLDER [SIZE]   (BUILD_DIR: build/release)
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image


def weights(source, target):
    """target x source matrix of the area each source pixel gives each output pixel."""
    m = np.zeros((target, source))
    for x in range(source):
        start, end = x * target, (x + 1) * target
        first = start // source
        edge = (first + 1) * source
        m[first, x] += min(end, edge) - start
        if end > edge and first + 1 < target:
            m[first + 1, x] += end - edge
    return m / source


def shrink(rgba, width, height):
    wy = weights(rgba.shape[0], height)
    wx = weights(rgba.shape[1], width)
    premultiplied = premultiply(rgba)
    rows = np.tensordot(wy, premultiplied, axes=(1, 0))          # height x source width x 4
    return np.einsum("ysc,ts->ytc", rows, wx)


def premultiply(rgba):
    a = rgba[..., 3:4]
    return np.concatenate([rgba[..., :3] * a / 255.0, a], axis=2)


def psnr(a, b):
    mse = float(np.mean((a - b) ** 2))
    return 99.0 if mse == 0 else 10 * np.log10(255.0**2 / mse)


def main():
    build, folder = sys.argv[1], sys.argv[2]
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 128
    pxpsd = os.path.join(build, "bin", "pxpsd")
    loader = os.path.join(build, "gdk-pixbuf", "loaders", "libpixbufloader-pxpsd.so")
    work = tempfile.mkdtemp(prefix="pxpsd-thumbs-")
    cache = os.path.join(work, "loaders.cache")
    query = subprocess.run(["pkg-config", "--variable=gdk_pixbuf_query_loaders", "gdk-pixbuf-2.0"],
                           capture_output=True, text=True, check=True).stdout.strip()
    with open(cache, "w") as f:
        subprocess.run([query, loader], stdout=f, check=True)
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache)
    env.pop("PXPSD_MODULE_DIR", None)
    files = sorted(n for n in os.listdir(folder) if n.endswith((".psd", ".psb")))
    scores, failed = [], []
    for name in files:
        path = os.path.join(folder, name)
        thumb, ref = os.path.join(work, "t.png"), os.path.join(work, "r.png")
        for p in (thumb, ref):
            if os.path.exists(p):
                os.remove(p)
        t = subprocess.run(["gdk-pixbuf-thumbnailer", "-s", str(size), path, thumb], env=env,
                           capture_output=True, text=True)
        r = subprocess.run([pxpsd, "load", path, ref, "--to-srgb", "--depth", "8"], capture_output=True, text=True)
        if t.returncode != 0 or not os.path.exists(thumb):
            why = (t.stderr.strip().splitlines() or ["no output"])[-1]
            failed.append((name, why, "the command refuses it too" if r.returncode else "the command loads it"))
            continue
        if r.returncode != 0:
            failed.append((name, "thumbnail made", "but the command refuses it"))
            continue
        got = np.asarray(Image.open(thumb).convert("RGBA"), dtype=np.float64)
        full = np.asarray(Image.open(ref).convert("RGBA"), dtype=np.float64)
        if got.shape[0] >= full.shape[0] and got.shape[1] >= full.shape[1]:
            # A small document is enlarged by gdk-pixbuf itself from the
            # loader's full-size pixbuf: scored at the document's size.
            db = psnr(shrink(got, full.shape[1], full.shape[0]), premultiply(full))
        else:
            db = psnr(premultiply(got), shrink(full, got.shape[1], got.shape[0]))
        scores.append((db, name, full.shape[1], full.shape[0], got.shape[1], got.shape[0]))
    for db, name, w, h, tw, th in sorted(scores):
        print(f"{db:6.1f} dB  {w}x{h} -> {tw}x{th}  {name}")
    for name, why, note in failed:
        print(f"FAILED  {name}: {why} ({note})")
    low = [s for s in scores if s[0] < 30]
    if scores:
        print(f"{len(files)} files: {len(scores)} thumbnails, lowest {min(scores)[0]:.1f} dB, "
              f"median {sorted(scores)[len(scores) // 2][0]:.1f} dB, {len(low)} below 30 dB; {len(failed)} failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
