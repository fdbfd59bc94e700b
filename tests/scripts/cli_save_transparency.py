"""Saves small RGBA and grey+alpha PNGs (8 and 16 bits) with `pxpsd save`,
then exports each document with `pxpsd layers` and saves the export again
with `save --from-layers`; every file must open transparent in each reader:
a clear pixel clear, an opaque one opaque, a half-clear one half.

psd-tools: the stored merged image (topil) and the composition of the layers.
ImageMagick: the merged image (`FILE[0]`), its alpha extracted.
GIMP: the layers as it loads them, merged into one with alpha.

usage: cli_save_transparency.py PXPSD WORKDIR
"""
import logging
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
from PIL import Image

warnings.filterwarnings("ignore")
logging.disable(logging.CRITICAL)

PXPSD, WORK = sys.argv[1:3]
# The pixels checked (x, y) and the alpha each has, out of 1.
PROBES = [((0, 0), 0.0), ((1, 0), 1.0), ((2, 1), 128 / 255)]
failures = []


def run(*args):
    p = subprocess.run([PXPSD, *args], capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"pxpsd {' '.join(args)}: {p.stderr.strip()}")


def make_inputs():
    """Four 4x2 images: clear at (0,0), opaque at (1,0), half at (2,1)."""
    made = []
    for mode in ("RGBA", "LA"):
        alpha = np.full((2, 4), 255, np.uint8)
        alpha[0, 0], alpha[1, 2] = 0, 128
        colour = np.zeros((2, 4, 3 if mode == "RGBA" else 1), np.uint8)
        colour[..., 0] = 200
        plain = os.path.join(WORK, f"{mode}.png")
        Image.fromarray(np.dstack([colour, alpha]).squeeze(), mode).save(plain)
        made.append(plain)
    # 16 bits: ImageMagick writes them (Pillow does not write 16-bit alpha).
    if shutil.which("convert"):
        for plain in list(made):
            deep = plain[:-4] + "16.png"
            kind = "6" if "RGBA" in plain else "4"
            subprocess.run(["convert", plain, "-depth", "16", "-define", "png:bit-depth=16", "-define",
                            "png:color-type=" + kind, deep], check=True)
            made.append(deep)
    return made


def expect(reader, path, alphas):
    for ((x, y), want), got in zip(PROBES, alphas):
        if abs(got - want) > 1.5 / 255:
            failures.append(f"{reader}: {os.path.basename(path)}: alpha {got:.3f} at {x},{y}, expected {want:.3f}")


def psd_tools(path):
    from psd_tools import PSDImage

    psd = PSDImage.open(path)
    if psd.depth != (16 if "16" in os.path.basename(path) else 8):
        failures.append(f"psd-tools: {os.path.basename(path)}: {psd.depth} bits")
    for what, image in (("merged", psd.topil()), ("layers", psd.composite(force=True))):
        if image is None or image.mode not in ("RGBA", "LA"):
            failures.append(f"psd-tools ({what}): {os.path.basename(path)}: no alpha")
            continue
        a = np.asarray(image.getchannel("A"), float) / 255
        expect(f"psd-tools ({what})", path, [a[y, x] for (x, y), _ in PROBES])


def magick(path):
    p = subprocess.run(["convert", path + "[0]", "-format", "%[opaque]", "info:"], capture_output=True, text=True)
    if p.stdout.strip() != "false":
        failures.append(f"ImageMagick: {os.path.basename(path)}: opaque ({p.stdout.strip()} {p.stderr.strip()})")
        return
    raw = subprocess.run(["convert", path + "[0]", "-alpha", "extract", "-depth", "8", "gray:-"],
                         capture_output=True, check=True).stdout
    a = np.frombuffer(raw, np.uint8).reshape(2, 4) / 255
    expect("ImageMagick", path, [a[y, x] for (x, y), _ in PROBES])


def gimp(path):
    probes = " ".join(
        f'(number->string (aref (cadr (gimp-drawable-get-pixel d {x} {y})) (- (car (gimp-drawable-get-pixel d {x} {y})) 1)))'
        for (x, y), _ in PROBES)
    script = (f'(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "{path}" "{path}")))'
              f' (d (car (gimp-layer-new-from-visible img img "v"))))'
              f' (gimp-message (string-append "probe " (number->string (car (gimp-drawable-has-alpha d)))'
              f' " " {probes.replace(") (number", ") " + chr(34) + " " + chr(34) + " (number")})))')
    p = subprocess.run(["gimp", "-i", "-n", "-d", "-f", "-b", script, "-b", "(gimp-quit 0)"],
                       capture_output=True, text=True, timeout=300)
    line = next((l for l in (p.stdout + p.stderr).splitlines() if "probe " in l), None)
    if line is None:
        failures.append(f"GIMP: {os.path.basename(path)}: no answer: {p.stderr.strip()[-300:]}")
        return
    fields = line.split("probe ", 1)[1].split()
    if fields[0] != "1":
        failures.append(f"GIMP: {os.path.basename(path)}: the layer has no alpha")
        return
    expect("GIMP", path, [int(v) / 255 for v in fields[1:]])


def main():
    readers = [("psd-tools", psd_tools)]
    readers += [("ImageMagick", magick)] if shutil.which("convert") else []
    readers += [("GIMP", gimp)] if shutil.which("gimp") else []
    print("readers:", ", ".join(name for name, _ in readers))
    saved = []
    for image in make_inputs():
        psd = image[:-4] + ".psd"
        run("save", image, psd)
        export = image[:-4] + ".layers"
        run("layers", psd, export)
        again = image[:-4] + "-again.psd"
        run("save", "--from-layers", export, again)
        saved += [psd, again]
    for psd in saved:
        for _, reader in readers:
            reader(psd)
    for f in failures:
        print("FAIL", f)
    print(f"checked: {len(saved)} files, {len(readers)} readers, {len(failures)} failures")
    return 1 if failures else 0


sys.exit(main())
