#!/usr/bin/python3
"""Writes a large PSD file quickly for the load benchmarks: a cycle of 64
distinct noisy gradient rows per channel (packed once each), so that the
file is large and its run-length data mix runs and literals like a photo's.

usage: make_large_psd.py OUT.psd WIDTH HEIGHT MODE DEPTH CHANNELS rle|raw
       MODE: 1 grey, 3 RGB, 4 CMYK
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from psd_packbits import pack_bits  # noqa: E402

CYCLE = 64


def plane_rows(width, depth, channel):
    rng = random.Random(channel)
    low_rng = random.Random(1000 + channel)  # its own, so 8-bit files stay as they were
    rows = []
    for k in range(CYCLE):
        # Flat stretches (runs) between noisy gradient stretches (literals).
        samples, low = [], []
        x = 0
        while x < width:
            span = min(rng.randrange(8, 200), width - x)
            if rng.random() < 0.4:
                samples += [rng.randrange(256)] * span
                low += [low_rng.randrange(256)] * span
            else:
                base = (x * 255 // max(width, 1) + k * 3 + channel * 40) % 256
                samples += [(base + rng.randrange(6)) % 256 for _ in range(span)]
                low += [low_rng.randrange(256) for _ in range(span)]
            x += span
        if depth == 16:
            # Low bytes flat where the high bytes are and noisy elsewhere, as
            # in real 16-bit images: no tool can store them in 8 bits.
            rows.append(b"".join(struct.pack(">H", s * 256 + v) for s, v in zip(samples, low)))
        else:
            rows.append(bytes(samples))
    return rows


def main():
    out, width, height, mode, depth, channels, comp = sys.argv[1:8]
    width, height, mode, depth, channels = int(width), int(height), int(mode), int(depth), int(channels)
    planes = [plane_rows(width, depth, c) for c in range(channels)]
    with open(out, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H", 1) + b"\x00" * 6)
        f.write(struct.pack(">HIIHH", channels, height, width, depth, mode))
        f.write(struct.pack(">III", 0, 0, 0))
        if comp == "raw":
            f.write(struct.pack(">H", 0))
            for c in range(channels):
                for y in range(height):
                    f.write(planes[c][y % CYCLE])
            return
        packed = [[pack_bits(r) for r in rows] for rows in planes]
        if depth == 16:
            # Row byte counts are 16-bit: keep 16-bit rows within what one can say.
            assert all(len(r) < 65536 for rows in packed for r in rows)
        f.write(struct.pack(">H", 1))
        for c in range(channels):
            counts = struct.pack(">" + "H" * CYCLE, *(len(r) for r in packed[c]))
            for y in range(0, height, CYCLE):
                f.write(counts[: 2 * min(CYCLE, height - y)])
        for c in range(channels):
            for y in range(height):
                f.write(packed[c][y % CYCLE])


if __name__ == "__main__":
    main()
