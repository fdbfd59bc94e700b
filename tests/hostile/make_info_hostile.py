#!/usr/bin/env python3
"""Writes the hostile PSD files that the file-information tests run.

Each file is small and named for the fault it provokes. Run from anywhere:
    python3 tests/hostile/make_info_hostile.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def header(channels=3, rows=4, cols=4, depth=8, mode=3, color_mode_length=0):
    return (b"8BPS" + u16(1) + b"\0" * 6 + u16(channels) + u32(rows) + u32(cols) +
            u16(depth) + u16(mode) + u32(color_mode_length))


def block(rid, data, sig=b"8BIM", size=None):
    size = len(data) if size is None else size
    pad = b"\0" if len(data) % 2 else b""
    return sig + u16(rid) + b"\0\0" + u32(size) + data + pad


def resolution(h=72, v=72):
    return block(1005, u32(h << 16) + u16(1) + u16(1) + u32(v << 16) + u16(1) + u16(1))


def layer_record(top=0, left=0, bottom=1, right=1, channels=((0, 2),), extra=None,
                 channel_count=None, extra_length=None):
    out = u32(top) + u32(left) + u32(bottom) + u32(right)
    out += u16(len(channels) if channel_count is None else channel_count)
    for cid, length in channels:
        out += u16(cid) + u32(length)
    out += b"8BIMnorm" + bytes([255, 0, 0, 0])
    extra = (u32(0) + u32(0) + b"\x03abc") if extra is None else extra
    out += u32(len(extra) if extra_length is None else extra_length) + extra
    return out


def layer_section(records, count, channel_data=b""):
    info = u16(count) + records + channel_data
    if len(info) % 2:
        info += b"\0"
    section = u32(len(info)) + info
    return u32(len(section)) + section


def composite(code=1):
    return u16(code) + b"\0" * 8


FILES = {
    "zero-length.psd": b"",
    "header-only-29-bytes.psd": header()[:29],
    # The only block claims 16 bytes of data, the file ends after 4 of them.
    "info-resource-length-past-end.psd":
        header() + u32(28) + b"8BIM" + u16(1005) + b"\0\0" + u32(16) + b"\0\x48\0\0",
    # A section length of -256.
    "info-negative-resource-section.psd": header() + u32(0xFFFFFF00) + resolution(),
    # A data size of -12 would walk back onto the block itself, for ever.
    "info-resource-negative-data-size.psd":
        header() + u32(12) + block(1000, b"", size=0xFFFFFFF4) + u32(0) + composite(),
    # A 255-byte name in a 12-byte section.
    "info-resource-name-past-section.psd":
        header() + u32(12) + b"8BIM" + u16(1000) + b"\xff\0" + u32(0) + u32(0) + composite(),
    "info-resource-section-11-bytes.psd":
        header() + u32(11) + block(1000, b"")[:11] + u32(0) + composite(),
    # 4 GiB of colour-mode data: only a backwards seek could follow it.
    "info-colour-mode-length-4gib.psd": header(color_mode_length=0xFFFFFFF0) + u32(0) * 2 +
        composite(),
    "info-layer-section-length-4gib.psd": header() + u32(0) + u32(0xFFFFFFFE) + composite(),
    # 32767 layers stored, none present. The section length of 2 makes the
    # compression code the low half of the layer-info length, so the file
    # reads up to the count.
    "info-layer-count-huge-truncated.psd":
        header() + u32(0) + u32(2) + u32(1) + u16(32767),
    "info-layer-count-negative-max-truncated.psd":
        header() + u32(0) + u32(2) + u32(1) + u16(0x8000) + b"\0\0\0",
    "info-layer-extra-length-4gib.psd":
        header() + u32(0) + layer_section(layer_record(extra_length=0xFFFFFFFF), 1) + composite(),
    "info-layer-channel-count-65535.psd":
        header() + u32(0) + layer_section(layer_record(channel_count=0xFFFF), 1) + composite(),
    "info-layer-rect-extremes.psd":
        header() + u32(0) + layer_section(
            layer_record(top=0x80000000, left=0x7FFFFFFF, bottom=0x7FFFFFFF,
                         right=0x80000000), 1) + composite(),
}


def main():
    for name, data in FILES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
