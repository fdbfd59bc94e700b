#!/usr/bin/python3
"""Writes a small but non-trivial PSD file: an RGB image (default 256x192)
with a run-length coded composite of a gradient and a few shapes, a
resolution resource and, with --layers, two layers (a background and a
shape layer with transparency).

usage: make_sample.py OUT.psd [--width W] [--height H] [--layers] [--dpi N]
"""
import argparse
import struct

from psd_packbits import pack_bits


def rle_channel(plane, width, height):
    """Byte counts then packed rows of one plane."""
    rows = [pack_bits(plane[y * width:(y + 1) * width]) for y in range(height)]
    return b"".join(struct.pack(">H", len(r)) for r in rows), b"".join(rows)


def background(width, height):
    r, g, b = bytearray(width * height), bytearray(width * height), bytearray(width * height)
    for y in range(height):
        for x in range(width):
            i = y * width + x
            r[i] = x * 255 // max(width - 1, 1)
            g[i] = y * 255 // max(height - 1, 1)
            b[i] = 160
    return [r, g, b]


def shape(width, height):
    """A disc and a bar, with their coverage as alpha."""
    cx, cy, rad = width * 0.6, height * 0.5, min(width, height) * 0.3
    planes = [bytearray(width * height) for _ in range(4)]
    for y in range(height):
        for x in range(width):
            i = y * width + x
            if (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad:
                planes[0][i], planes[1][i], planes[2][i], planes[3][i] = 230, 40, 40, 255
            elif height // 6 <= y < height // 6 + height // 10 and width // 8 <= x < width // 2:
                planes[0][i], planes[1][i], planes[2][i], planes[3][i] = 250, 250, 250, 255
    return planes


def composite(width, height):
    bg, fg = background(width, height), shape(width, height)
    return [bytes(fg[c][i] if fg[3][i] else bg[c][i] for i in range(width * height)) for c in range(3)]


def resolution_resource(dpi):
    data = struct.pack(">IHHIHH", dpi << 16, 1, 1, dpi << 16, 1, 1)
    block = b"8BIM" + struct.pack(">H", 1005) + b"\x00\x00" + struct.pack(">I", len(data)) + data
    return struct.pack(">I", len(block)) + block


def layer_record(top, left, bottom, right, channels, name):
    rec = struct.pack(">iiiiH", top, left, bottom, right, len(channels))
    for cid, data in channels:
        rec += struct.pack(">hI", cid, len(data))
    rec += b"8BIMnorm" + bytes((255, 0, 0, 0))
    pascal = bytes((len(name),)) + name
    pascal += b"\x00" * (-len(pascal) % 4)
    extra = struct.pack(">II", 0, 0) + pascal
    return rec + struct.pack(">I", len(extra)) + extra


def encoded_channel(plane, width, height):
    counts, rows = rle_channel(plane, width, height)
    return struct.pack(">H", 1) + counts + rows


def layer_section(width, height):
    bg = background(width, height)
    fg = shape(width, height)
    layers = [
        (0, 0, height, width, [(0, bg[0]), (1, bg[1]), (2, bg[2])], b"Background"),
        (0, 0, height, width, [(-1, fg[3]), (0, fg[0]), (1, fg[1]), (2, fg[2])], b"Shapes"),
    ]
    records, data = b"", b""
    for top, left, bottom, right, planes, name in layers:
        chans = [(cid, encoded_channel(p, right - left, bottom - top)) for cid, p in planes]
        records += layer_record(top, left, bottom, right, chans, name)
        data += b"".join(d for _, d in chans)
    info = struct.pack(">h", len(layers)) + records + data
    info += b"\x00" * (len(info) % 2)
    section = struct.pack(">I", len(info)) + info + struct.pack(">I", 0)
    return struct.pack(">I", len(section)) + section


def build(width, height, layers, dpi):
    out = b"8BPS" + struct.pack(">H", 1) + b"\x00" * 6
    out += struct.pack(">HIIHH", 3, height, width, 8, 3)
    out += struct.pack(">I", 0)
    out += resolution_resource(dpi)
    out += layer_section(width, height) if layers else struct.pack(">I", 0)
    counts, rows = b"", b""
    for plane in composite(width, height):
        c, r = rle_channel(plane, width, height)
        counts += c
        rows += r
    return out + struct.pack(">H", 1) + counts + rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--width", type=int, default=256)
    ap.add_argument("--height", type=int, default=192)
    ap.add_argument("--dpi", type=int, default=72)
    ap.add_argument("--layers", action="store_true")
    args = ap.parse_args()
    with open(args.out, "wb") as f:
        f.write(build(args.width, args.height, args.layers, args.dpi))


if __name__ == "__main__":
    main()
