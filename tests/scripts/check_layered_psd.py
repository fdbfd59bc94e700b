#!/usr/bin/python3
"""Reads layered PSD files with independent readers and compares every layer
with what was saved. Beside each <name>.psd lies <name>.json: the canvas size
and, per layer in file order (bottom first), name, left, top, right, bottom,
opacity, blend key, clipping byte and an RGBA file of the layer's pixels.

Readers, and what each does that the comparison allows for:
- psd-tools: the whole record and the RGBA pixels; names exactly as saved
  (they come from the unicode block every layer carries).
- ImageMagick: one frame per layer after the composite, with label, size,
  offset and pixels. It folds the layer opacity into the alpha samples, so
  the expected alpha is alpha x opacity / 255 (within 1). A layer without
  pixels gets no frame.
- GIMP (when gimp-console is on PATH; skipped otherwise): loaded in batch
  mode, every layer's name, offset, size, opacity, mode and pixels (each
  layer exported as PNG, colour kept under zero alpha). GIMP puts a clipped layer and its base in a group
  of its own (the group is skipped).
  A layer without pixels becomes a transparent layer of the canvas size:
  only its name, opacity and mode are compared, and its pixels must be
  transparent.
Prints one line per disagreement and exits 1 when there is any; 2 when
psd-tools or Pillow is missing."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

try:
    from PIL import Image
    from psd_tools import PSDImage
except ImportError as e:  # pragma: no cover
    print("missing reader: %s" % e)
    sys.exit(2)

# Blend keys as GIMP numbers its layer modes (2.10).
GIMP_MODES = {b"norm": 28, b"mul ": 30, b"scrn": 31, b"over": 23, b"diff": 32, b"lite": 36}


def expected_of(path):
    with open(path[:-4] + ".json") as f:
        exp = json.load(f)
    for layer in exp["layers"]:
        with open(layer["pixels"], "rb") as f:
            layer["rgba"] = f.read()
    return exp


def compare_pixels(who, got, want, alpha_tolerance=0):
    if len(got) != len(want):
        return ["%s: %d pixel bytes, want %d" % (who, len(got), len(want))]
    for i, (g, w) in enumerate(zip(got, want)):
        tolerance = alpha_tolerance if i % 4 == 3 else 0
        if abs(g - w) > tolerance:
            return ["%s: pixel %d sample %d is %d, want %d" % (who, i // 4, i % 4, g, w)]
    return []


def check_psd_tools(path, exp):
    psd = PSDImage.open(path)
    layers = list(psd)
    if len(layers) != len(exp["layers"]):
        return ["psd-tools: %d layers, want %d" % (len(layers), len(exp["layers"]))]
    problems = []
    for k, (got, want) in enumerate(zip(layers, exp["layers"])):
        who = "psd-tools layer %d" % k
        fields = {
            "name": got.name,
            "left": got.left, "top": got.top, "right": got.right, "bottom": got.bottom,
            "opacity": got.opacity,
            "blend": got._record.blend_mode.value.decode("latin-1"),
            "clipping": got._record.clipping.value,
        }
        for key, value in fields.items():
            if value != want[key]:
                problems.append("%s: %s is %r, want %r" % (who, key, value, want[key]))
        image = got.topil()
        rgba = image.convert("RGBA").tobytes() if image is not None else b""
        problems += compare_pixels(who, rgba, want["rgba"])
    return problems


def is_empty(layer):
    return layer["right"] == layer["left"] or layer["bottom"] == layer["top"]


def check_imagemagick(path, exp):
    out = subprocess.run(["identify", "-format", "%l|%w|%h|%X|%Y\n", path],
                         check=True, capture_output=True, text=True).stdout
    frames = out.splitlines()[1:]
    wanted_layers = [layer for layer in exp["layers"] if not is_empty(layer)]
    if len(frames) != len(wanted_layers):
        return ["imagemagick: %d layer frames, want %d" % (len(frames), len(wanted_layers))]
    problems = []
    for k, (line, want) in enumerate(zip(frames, wanted_layers)):
        who = "imagemagick layer %d" % k
        label, w, h, x, y = line.split("|")
        got = (label, int(w), int(h), int(x), int(y))
        wanted = (want["name"], want["right"] - want["left"], want["bottom"] - want["top"],
                  want["left"], want["top"])
        if got != wanted:
            problems.append("%s: label, size, offset %r, want %r" % (who, got, wanted))
        pixels = subprocess.run(["convert", "%s[%d]" % (path, k + 1), "-depth", "8", "rgba:-"],
                                check=True, capture_output=True).stdout
        folded = bytearray(want["rgba"])
        for i in range(3, len(folded), 4):
            folded[i] = folded[i] * want["opacity"] // 255
        problems += compare_pixels(who, pixels, bytes(folded), alpha_tolerance=1)
    return problems


GIMP_WALK = r"""
(define (pxcheck-walk port image items prefix n)
  (for-each
    (lambda (l)
      (if (= (car (gimp-item-is-group l)) 1)
          (set! n (pxcheck-walk port image (vector->list (cadr (gimp-item-get-children l))) prefix n))
          (let ((off (gimp-drawable-offsets l))
                (png (string-append prefix (number->string n) ".png")))
            (file-png-save2 RUN-NONINTERACTIVE image l png png 0 0 0 0 0 0 0 0 1)
            (display (string-append png "|" (car (gimp-item-get-name l))
                                    "|" (number->string (car off)) "|" (number->string (cadr off))
                                    "|" (number->string (car (gimp-drawable-width l)))
                                    "|" (number->string (car (gimp-drawable-height l)))
                                    "|" (number->string (car (gimp-layer-get-opacity l)))
                                    "|" (number->string (car (gimp-layer-get-mode l))) "\n") port)
            (set! n (+ n 1)))))
    items)
  n)
(define (pxcheck file listing prefix)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE file file)))
         (port (open-output-file listing)))
    (pxcheck-walk port image (vector->list (cadr (gimp-image-get-layers image))) prefix 0)
    (close-output-port port)
    (gimp-image-delete image)))
"""


def scheme_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run_gimp(paths, work):
    """One batch run for every file; returns per file the listing lines."""
    calls = []
    for n, path in enumerate(paths):
        calls.append("(pxcheck %s %s %s)" % (scheme_string(path), scheme_string("%s/%d.txt" % (work, n)),
                                             scheme_string("%s/%d-" % (work, n))))
    script = GIMP_WALK + "\n".join(calls)
    subprocess.run(["gimp-console", "-i", "-d", "-f", "-b", script, "-b", "(gimp-quit 0)"],
                   check=True, capture_output=True, timeout=300)
    listings = []
    for n in range(len(paths)):
        try:
            with open("%s/%d.txt" % (work, n), encoding="utf-8") as f:
                listings.append(f.read().splitlines())
        except OSError:
            listings.append(None)
    return listings


def check_gimp(lines, exp):
    if lines is None:
        return ["gimp: the file did not load"]
    # GIMP lists the top layer first.
    lines = list(reversed(lines))
    if len(lines) != len(exp["layers"]):
        return ["gimp: %d layers, want %d" % (len(lines), len(exp["layers"]))]
    problems = []
    for k, (line, want) in enumerate(zip(lines, exp["layers"])):
        who = "gimp layer %d" % k
        png, name, x, y, w, h, opacity, mode = line.split("|")
        got = (name, int(x), int(y), int(w), int(h), round(float(opacity) * 255 / 100), int(mode))
        wanted = (want["name"], want["left"], want["top"], want["right"] - want["left"],
                  want["bottom"] - want["top"], want["opacity"], GIMP_MODES.get(want["blend"].encode(), -1))
        if is_empty(want):
            got, wanted = got[:1] + got[5:], wanted[:1] + wanted[5:]
        if got != wanted:
            problems.append("%s: name, offset, size, opacity, mode %r, want %r" % (who, got, wanted))
        with Image.open(png) as im:
            rgba = im.convert("RGBA").tobytes()
        if is_empty(want):
            if any(rgba[3::4]):
                problems.append("%s: a layer without pixels shows some" % who)
            continue
        problems += compare_pixels(who, rgba, want["rgba"])
    return problems


def main(paths):
    problems = []
    checks = 0
    expected = {path: expected_of(path) for path in paths}
    for path in paths:
        for name, check in (("psd-tools", check_psd_tools), ("imagemagick", check_imagemagick)):
            checks += 1
            try:
                problems += ["%s: %s" % (path, p) for p in check(path, expected[path])]
            except Exception as e:  # a reader refusing the file is a failure
                problems.append("%s: %s failed: %s" % (path, name, e))
    if shutil.which("gimp-console"):
        work = tempfile.mkdtemp(prefix="pxcheck-gimp-")
        try:
            listings = run_gimp(paths, work)
            for path, lines in zip(paths, listings):
                checks += 1
                problems += ["%s: %s" % (path, p) for p in check_gimp(lines, expected[path])]
        except Exception as e:
            problems.append("gimp failed: %s" % e)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    else:
        print("gimp-console not on PATH: GIMP not checked")
    for p in problems:
        print(p)
    print("%d reader checks, %d disagreements" % (checks, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
