# Writes the hostile files of the layer paths beyond the classic subset
# (layer-zip-*, layer-lr16-*, layer-psb-*, layer-float-*) next to this
# script; each is named for the fault it carries. test_layer_hostile.cpp
# lists the layer each one requests and the result it must give.
import os
import struct
import zlib

out = os.path.dirname(os.path.abspath(__file__))


def length(v, wide):
    return struct.pack('>Q' if wide else '>I', v)


def predict16(rows, row_bytes):
    b = bytearray(rows)
    for at in range(0, len(b), row_bytes):
        for x in range(row_bytes // 2 - 1, 0, -1):
            p = at + 2 * x
            v = (((b[p] << 8) | b[p + 1]) - ((b[p - 2] << 8) | b[p - 1])) & 0xFFFF
            b[p], b[p + 1] = v >> 8, v & 0xFF
    return bytes(b)


def zip_channel(rows, row_bytes=None, code=3, stream=None):
    if stream is None:
        stream = zlib.compress(predict16(rows, row_bytes) if code == 3 else rows)
    return struct.pack('>H', code) + stream


def layer(rect, channels, wide=False, lengths=None):
    # channels: list of (id, data including the compression code)
    rec = struct.pack('>iiiiH', *rect, len(channels))
    for k, (cid, data) in enumerate(channels):
        n = len(data) if lengths is None or lengths[k] is None else lengths[k]
        rec += struct.pack('>h', cid) + length(n, wide)
    extra = struct.pack('>II', 0, 0) + bytes([5]) + b'layer' + bytes(2)
    rec += b'8BIMnorm' + bytes([255, 0, 0, 0]) + struct.pack('>I', len(extra)) + extra
    return rec, b''.join(d for _, d in channels)


def body(layers):
    b = struct.pack('>h', len(layers))
    b += b''.join(r for r, _ in layers) + b''.join(d for _, d in layers)
    return b


def psd(layers, depth=16, version=1, block=b'Lr16', block_length=None, section_length=None,
        info_length=None, width=4, height=4, mode=3):
    wide = version == 2
    info = body(layers)
    if block is None:
        section = length(len(info) if info_length is None else info_length, wide) + info + struct.pack('>I', 0)
    else:
        section = length(0 if info_length is None else info_length, wide) + struct.pack('>I', 0)
        section += b'8BIM' + block + length(len(info) if block_length is None else block_length, wide) + info
        section += bytes(-len(section) % 4)
    b = b'8BPS' + struct.pack('>H6xhIIhh', version, 3, height, width, depth, mode)
    b += struct.pack('>II', 0, 0)
    b += length(len(section) if section_length is None else section_length, wide) + section
    b += struct.pack('>H', 0) + bytes(width * height * 3 * depth // 8)
    return b


def rgb16(rect, make):
    w, h = rect[3] - rect[1], rect[2] - rect[0]
    rows = b''.join(struct.pack('>H', (x * 4099 + y * 257) & 0xFFFF) for y in range(h) for x in range(w))
    return layer(rect, [(cid, make(rows, 2 * w)) for cid in (-1, 0, 1, 2)])


files = {}
good = lambda rows, rb: zip_channel(rows, rb)
files['layer-zip-inflates-past-rectangle.psd'] = psd([rgb16((0, 0, 2, 2), lambda r, rb: zip_channel(r + r, rb))])
files['layer-zip-stream-short.psd'] = psd([rgb16((0, 0, 2, 2), lambda r, rb: zip_channel(r[:4], rb))])
files['layer-zip-prediction-odd-row-bytes.psd'] = psd([rgb16((0, 0, 2, 2), lambda r, rb: zip_channel(r[:-1], 3, 2))])
files['layer-zip-stream-corrupt.psd'] = psd([rgb16((0, 0, 2, 2), lambda r, rb: zip_channel(r, rb)[:4] + b'\xff\xff\xff')])
files['layer-zip-trailing-garbage.psd'] = psd([rgb16((0, 0, 2, 2), lambda r, rb: zip_channel(r, rb) + b'\x00\x01')])


# zlib headers that lie about the window: one claims 4 KiB over a stream
# whose matches reach back 6,000 bytes, past the rows a reader inflates one
# at a time (the inflater keeps a full window, so this decodes); the other
# claims a window larger than any deflate stream has.
def lying_window(size, head):
    seed = bytes((i * 7919 + (i >> 3) * 31 + (i * i >> 5)) & 0xFF for i in range(6000))
    stream = bytearray(zlib.compress((seed * 2)[:size], 9))
    stream[0], stream[1] = head
    return struct.pack('>H', 2) + bytes(stream)


w, h = 100, 60
plain = bytes(2 * w * h)
for name, head in (('small', (0x48, 0x89)), ('too-large', (0x88, 0x1C))):
    channels = [(0, lying_window(2 * w * h, head))] + [(c, zip_channel(plain, 2 * w)) for c in (1, 2)]
    files['layer-zip-window-header-' + name + '.psd'] = psd([layer((0, 0, h, w), channels)])
# A layer of 30,000 x 30,000 whose ZIP data could never inflate that far.
files['layer-zip-rectangle-past-any-stream.psd'] = psd(
    [layer((0, 0, 30000, 30000), [(c, zip_channel(b'\x00' * 64, 64)) for c in (0, 1, 2)])])
files['layer-lr16-length-past-section.psd'] = psd([rgb16((0, 0, 2, 2), good)], block_length=1 << 20)
files['layer-psb-section-length-past-file.psd'] = psd([rgb16((0, 0, 2, 2), good)], version=2,
                                                      section_length=1 << 33)
files['layer-psb-layer-info-length-past-section.psd'] = psd([rgb16((0, 0, 2, 2), good)], depth=8, version=2,
                                                            block=None, info_length=1 << 20)
rows8 = bytes(range(4))
files['layer-psb-channel-length-high-word-set.psd'] = psd(
    [layer((0, 0, 2, 2), [(c, zip_channel(rows8, code=2)) for c in (0, 1, 2)],
           wide=True, lengths=[(1 << 32) | 14, None, None])], depth=8, version=2, block=None)
files['layer-psb-rle-rowcount-past-buffer.psd'] = psd(
    [layer((0, 0, 2, 2), [(c, struct.pack('>HII', 1, 0x10000, 2) + b'\x01\x05\x06\x01\x07\x08')
                          for c in (0, 1, 2)], wide=True)], depth=8, version=2, block=None)
floats = [0.0, float('nan'), float('inf'), float('-inf'), 1e38, -0.0, 1.0, 0.5]
raw32 = struct.pack('>H', 0) + b''.join(struct.pack('>f', v) for v in floats)
files['layer-float-nan-and-infinities.psd'] = psd(
    [layer((0, 0, 2, 4), [(c, raw32) for c in (-1, 0, 1, 2)])], depth=32, block=b'Lr32')

for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
