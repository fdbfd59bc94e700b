#!/usr/bin/python3
"""Reads PSD files with independent readers and compares their pixels with
the RGB bytes expected beside each file (<name>.rgb: width x height x 3).

Readers and what each is known not to read (so it is not asked):
- psd-tools: sizes run-length rows of bitmap mode as width // 8 bytes, one
  byte short when the width is not a multiple of 8 (and above 8);
- Pillow: reads bitmap mode inverted (stored 1 shown as white);
- ImageMagick's convert, frame 0 (the composite): this version (6.9.11)
  refuses every indexed-colour file, its own included.
Prints one line per disagreement and exits 1 when there is any; 2 when a
reader is missing."""
import io
import struct
import subprocess
import sys

try:
    from PIL import Image
    from psd_tools import PSDImage
except ImportError as e:  # pragma: no cover
    print("missing reader: %s" % e)
    sys.exit(2)


def header(path):
    with open(path, "rb") as f:
        h = f.read(26)
    channels, height, width, depth, mode = struct.unpack(">HIIHH", h[12:26])
    return width, height, depth, mode


def with_psd_tools(path):
    return PSDImage.open(path).topil().convert("RGB").tobytes()


def with_pillow(path):
    with Image.open(path) as im:
        return im.convert("RGB").tobytes()


def with_imagemagick(path):
    out = subprocess.run(["convert", path + "[0]", "-depth", "8", "rgb:-"],
                         check=True, capture_output=True)
    return out.stdout


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def main(paths):
    failures = 0
    checked = 0
    for path in paths:
        width, height, depth, mode = header(path)
        with open(path[:-4] + ".rgb", "rb") as f:
            expected = f.read()
        readers = []
        if max(width * depth // 8, 1) == (width * depth + 7) // 8:
            readers.append(("psd-tools", with_psd_tools))
        if mode != 0:
            readers.append(("pillow", with_pillow))
        if mode != 2:
            readers.append(("imagemagick", with_imagemagick))
        if not readers:
            print("%s: no reader can check this file" % path)
            failures += 1
        for name, read in readers:
            try:
                got = read(path)
            except Exception as e:  # a reader refusing the file is a failure
                print("%s: %s failed: %s" % (path, name, e))
                failures += 1
                continue
            checked += 1
            if got != expected:
                at = first_difference(got, expected)
                pixel = at // 3
                print("%s: %s differs at pixel (%d, %d): got %s, want %s (%d vs %d bytes)" % (
                    path, name, pixel % max(width, 1), pixel // max(width, 1),
                    list(got[pixel * 3:pixel * 3 + 3]), list(expected[pixel * 3:pixel * 3 + 3]),
                    len(got), len(expected)))
                failures += 1
    print("%d reader checks, %d failures" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
