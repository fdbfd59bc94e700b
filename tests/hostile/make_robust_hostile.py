# Writes the robustness suite's hostile files (robust-*.psd) next to this
# script; each is named for the fault it provokes. Every file goes through
# fltInfo, fltLoad of the composite and fltLoad of each layer in
# tests/robustness/test_hostile_all.cpp.
import os
import struct

out = os.path.dirname(os.path.abspath(__file__))


def header(channels=3, rows=4, cols=4, depth=8, mode=3):
    return b'8BPS' + struct.pack('>H6xhIIhh', 1, channels, rows, cols, depth, mode)


def section(body, length=None):
    return struct.pack('>I', len(body) if length is None else length) + body


def psd(channels=3, rows=4, cols=4, depth=8, mode=3, res=b'', res_len=None, layers=b'', layers_len=None,
        compression=0, data=None):
    b = header(channels, rows, cols, depth, mode) + section(b'')
    b += section(res, res_len) + section(layers, layers_len)
    if data is None:
        data = bytes((7 * i) & 0xff for i in range(max(channels, 0) * rows * ((depth * cols + 7) // 8)))
    return b + struct.pack('>H', compression) + data


def resource(rid, data, size=None):
    name = b'\0\0'
    body = data + (b'\0' if len(data) % 2 else b'')
    return b'8BIM' + struct.pack('>H', rid) + name + struct.pack('>I', len(data) if size is None else size) + body


def lit(row):
    return bytes([len(row) - 1]) + bytes(row)


def rle(rows_per_plane):
    table = b''.join(struct.pack('>H', len(r)) for plane in rows_per_plane for r in plane)
    return table + b''.join(r for plane in rows_per_plane for r in plane)


def record(top=0, left=0, bottom=2, right=2, channels=((-1, 0), (0, 0), (1, 0), (2, 0)), mask=b'',
           name=b'layer', extra_len=None, channel_count=None):
    b = struct.pack('>iiii', top, left, bottom, right)
    b += struct.pack('>H', len(channels) if channel_count is None else channel_count)
    for cid, length in channels:
        b += struct.pack('>hI', cid, length)
    padded = bytes([len(name)]) + name
    padded += b'\0' * (-len(padded) % 4)
    extra = section(mask) + section(b'') + padded
    b += b'8BIMnorm' + bytes([255, 0, 8, 0]) + struct.pack('>I', len(extra) if extra_len is None else extra_len)
    return b + extra


def raw_channel(w, h, fill=0x80):
    return struct.pack('>H', 0) + bytes([fill]) * (w * h)


def rle_channel(rows):
    return struct.pack('>H', 1) + b''.join(struct.pack('>H', len(r)) for r in rows) + b''.join(rows)


def layer_section(records, data, count=None, info_len=None):
    body = struct.pack('>h', len(records) if count is None else count) + b''.join(records) + data
    if len(body) % 2:
        body += b'\0'
    return section(body, info_len)


def with_channels(w, h, make, ids=(-1, 0, 1, 2), **kw):
    chans = [make(w, h) for _ in ids]
    rec = record(bottom=h, right=w, channels=[(i, len(c)) for i, c in zip(ids, chans)], **kw)
    return rec, b''.join(chans)


files = {}

# Run-length runs that reach past the row: a replicate of 128 and a literal
# of 128 bytes in rows of 4, in the composite and in a layer channel.
files['robust-rle-replicate-past-row.psd'] = psd(compression=1, data=rle([[b'\x81\x11'] * 4] * 3))
files['robust-rle-literal-past-row.psd'] = psd(compression=1, data=rle([[b'\x7f' + bytes(range(128))] * 4] * 3))
rec, data = with_channels(4, 2, lambda w, h: rle_channel([b'\x81\x22', b'\x7f' + bytes(128)]))
files['robust-layer-rle-run-past-row.psd'] = psd(layers=layer_section([rec], data))

# Row byte counts far larger than a row's buffer, data shorter than they say.
files['robust-rle-rowcount-larger-than-buffer.psd'] = psd(
    compression=1, data=struct.pack('>12H', *([0xfff0] * 12)) + lit([1, 2, 3, 4]) * 12)
rec, data = with_channels(4, 2, lambda w, h: struct.pack('>HHH', 1, 0x7fff, 0xffff) + lit([1, 2, 3, 4]) * 2)
files['robust-layer-rle-rowcount-larger-than-buffer.psd'] = psd(layers=layer_section([rec], data))

# Section and resource lengths past their container.
files['robust-resource-size-past-section.psd'] = psd(res=resource(1005, bytes(16), size=0x7ffffff0))
files['robust-resource-size-past-section-by-one.psd'] = psd(res=resource(1005, bytes(16), size=17))
files['robust-resource-section-past-file.psd'] = psd(res=resource(1005, bytes(16)), res_len=0x7fffff00)
files['robust-layer-section-past-file.psd'] = psd(layers=layer_section([], b''), layers_len=0x7fffff00)
rec, data = with_channels(2, 2, raw_channel)
files['robust-layer-info-past-section.psd'] = psd(layers=layer_section([rec], data, info_len=0x7ffffff0))
rec, data = with_channels(2, 2, raw_channel, extra_len=0x7fffffff)
files['robust-layer-extra-past-section.psd'] = psd(layers=layer_section([rec], data))
rec, data = with_channels(2, 2, raw_channel)
rec = rec[:18] + struct.pack('>hI', -1, 0xfffffff0) + rec[24:]
files['robust-layer-channel-length-past-section.psd'] = psd(layers=layer_section([rec], data))
rec, data = with_channels(2, 2, raw_channel, name=b'')
rec = rec[:-4] + b'\xff' + rec[-3:]  # a 255-byte name in a 4-byte field
files['robust-layer-name-past-extra.psd'] = psd(layers=layer_section([rec], data))

# Size products that wrap 32 bits.
files['robust-size-65536x65536.psd'] = psd(rows=0x10000, cols=0x10000, data=bytes(64))
files['robust-size-row-bytes-wrap-16bit.psd'] = psd(rows=2, cols=0x80000000, depth=16, data=bytes(64))
files['robust-size-1bit-columns-max.psd'] = psd(channels=1, rows=3, cols=0xffffffff, depth=1, mode=0, data=bytes(64))
files['robust-size-channels-times-rows-wrap-rle.psd'] = psd(channels=56, rows=0x7fffffff, cols=1, compression=1,
                                                            data=bytes(64))
rec, data = with_channels(2, 2, raw_channel)
rec = struct.pack('>iiii', -0x80000000, -0x80000000, 0x7fffffff, 0x7fffffff) + rec[16:]
files['robust-layer-rect-wraps.psd'] = psd(layers=layer_section([rec], data))

# Layer counts larger than the section holds.
rec, data = with_channels(2, 2, raw_channel)
files['robust-layer-count-larger-than-section.psd'] = psd(layers=layer_section([rec], data, count=1000))
files['robust-layer-count-min-negative.psd'] = psd(layers=layer_section([rec], data, count=-32768))

# Masks with inverted rectangles (bottom above top, right left of left).
mask = struct.pack('>iiii', 10, 10, 2, 2) + bytes([255, 0]) + b'\0\0'
rec, data = with_channels(2, 2, raw_channel, ids=(-1, 0, 1, 2, -2), mask=mask)
files['robust-layer-mask-rect-inverted.psd'] = psd(layers=layer_section([rec], data))
mask = struct.pack('>iiii', 0, 0, 30000, 30000) + bytes([255, 0]) + b'\0\0'
rec, data = with_channels(2, 2, raw_channel, ids=(-1, 0, 1, 2, -2), mask=mask)
files['robust-layer-mask-rect-30000x30000.psd'] = psd(layers=layer_section([rec], data))

# Layer rectangles of 30000 x 30000 in a file of about 60 bytes: the channel
# data they announce are not there.
small = header() + section(b'') + section(b'') + section(
    struct.pack('>I', 26) + struct.pack('>h', 1) + struct.pack('>iiiiH', 0, 0, 30000, 30000, 4))
files['robust-layer-30000x30000-in-60-bytes.psd'] = small
rec = record(bottom=30000, right=30000, channels=[(-1, 2), (0, 2), (1, 2), (2, 2)])
files['robust-layer-30000x30000-raw-channels-missing.psd'] = psd(
    layers=layer_section([rec], struct.pack('>H', 0) * 4))
rec = record(bottom=30000, right=30000, channels=[(-1, 2), (0, 2), (1, 2), (2, 2)])
files['robust-layer-30000x30000-rle-channels-missing.psd'] = psd(
    layers=layer_section([rec], struct.pack('>H', 1) * 4))
files['robust-composite-30000x30000-in-60-bytes.psd'] = header(rows=30000, cols=30000) + section(b'') * 3 + b'\0\1' \
    + struct.pack('>HHH', 2, 2, 2) + b'\x00\x01'

# Channel structures the layer load does not understand.
rec, data = with_channels(2, 2, lambda w, h: struct.pack('>H', 2) + bytes(4))
files['robust-layer-channel-compression-zip.psd'] = psd(layers=layer_section([rec], data))
rec, data = with_channels(2, 2, raw_channel, ids=(-1, 0, 99, -3))
files['robust-layer-channel-ids-unknown.psd'] = psd(layers=layer_section([rec], data))
rec, data = with_channels(2, 2, raw_channel, ids=())
files['robust-layer-channels-0.psd'] = psd(layers=layer_section([rec], data))
rec, data = with_channels(2, 2, raw_channel, ids=(0, 0, 0, 0, 0, 0, 0, 0))
files['robust-layer-channels-repeated.psd'] = psd(layers=layer_section([rec], data))
rec, data = with_channels(2, 2, raw_channel)
files['robust-layer-in-lab-file.psd'] = psd(mode=9, layers=layer_section([rec], data))
files['robust-layer-in-cmyk-file.psd'] = psd(channels=4, mode=4, layers=layer_section([rec, rec], data + data))
files['robust-layer-in-indexed-file.psd'] = psd(channels=1, mode=2, layers=layer_section([rec], data))

for name, data in sorted(files.items()):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
print(f'{len(files)} files')
