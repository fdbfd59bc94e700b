# Writes the hostile files of the layer load (layer-*.psd) next to this
# script; each is named for the fault it carries. test_layer_hostile.cpp
# lists the layer each one requests and the result it must give.
import struct, os
out = os.path.dirname(os.path.abspath(__file__))

def pascal(name):
    field = bytes([len(name)]) + name
    return field + bytes(-len(field) % 4)

def rle_channel(rows):
    # rows: list of packed rows; or (table, body) given whole
    return struct.pack('>H', 1) + b''.join(struct.pack('>h', len(r)) for r in rows) + b''.join(rows)

def raw_channel(data):
    return struct.pack('>H', 0) + data

def lit(row):
    return bytes([len(row) - 1]) + bytes(row)

def layer(rect, channels, mask=b'', name=b'layer', additional=b''):
    # channels: list of (id, encoded bytes including the compression code)
    rec = struct.pack('>iiiiH', *rect, len(channels))
    for cid, data in channels:
        rec += struct.pack('>hI', cid, len(data))
    extra = struct.pack('>I', len(mask)) + mask + struct.pack('>I', 0) + pascal(name) + additional
    rec += b'8BIMnorm' + bytes([255, 0, 0, 0]) + struct.pack('>I', len(extra)) + extra
    return rec, b''.join(d for _, d in channels)

def psd(layers, mode=3, depth=8, section_length=None, cut=None):
    info = struct.pack('>h', len(layers))
    data = b''
    for rec, d in layers:
        info += rec
        data += d
    info += data
    info += bytes(len(info) % 2)
    section = struct.pack('>I', len(info)) + info + struct.pack('>I', 0)
    b = b'8BPS' + struct.pack('>H6xhIIhh', 1, 3, 4, 4, depth, mode)
    b += struct.pack('>II', 0, 0)
    # A section length shorter than the section makes the composite's
    # compression code come from inside it, so the file may end inside the
    # layers' channel data and still pass the walk to the image data.
    b += struct.pack('>I', len(section) if section_length is None else section_length) + section
    b += struct.pack('>H', 0) + bytes(48)
    if cut is not None:
        b = b[:cut(b, len(section))]
    return b

def rgb(rect, code=1, rows=None, extra=(), mask=b'', name=b'layer', additional=b''):
    w, h = rect[3] - rect[1], rect[2] - rect[0]
    def ch(v):
        if code == 0:
            return raw_channel(bytes([v]) * (w * h))
        return rle_channel(rows if rows is not None else [lit([v] * w)] * h)
    chans = [(-1, ch(200)), (0, ch(10)), (1, ch(20)), (2, ch(30))] + list(extra)
    return layer(rect, chans, mask, name, additional)

def ok():
    return rgb((0, 0, 2, 2))

files = {}
files['layer-rle-row-length-negative.psd'] = psd([layer((0, 0, 2, 4), [
    (0, struct.pack('>Hhh', 1, 5, -3) + lit([1, 2, 3, 4]) + b'\0\0\0'), (1, rle_channel([lit([1] * 4)] * 2)),
    (2, rle_channel([lit([1] * 4)] * 2))])])
files['layer-rle-row-length-past-buffer.psd'] = psd([layer((0, 0, 2, 4), [
    (0, struct.pack('>Hhh', 1, 13, 5) + bytes(13) + lit([1, 2, 3, 4])), (1, rle_channel([lit([1] * 4)] * 2)),
    (2, rle_channel([lit([1] * 4)] * 2))])])
files['layer-rle-row-ends-early.psd'] = psd([rgb((0, 0, 2, 4), rows=[b'\x01\x07\x08', b'\xfd'])])
files['layer-compression-2.psd'] = psd([layer((0, 0, 2, 2), [(0, struct.pack('>H', 2) + bytes(8))])])
files['layer-earlier-compression-2.psd'] = psd([layer((0, 0, 2, 2), [(0, struct.pack('>H', 2) + bytes(8))]), ok()])
files['layer-earlier-rle-row-sum-negative.psd'] = psd([layer((0, 0, 2, 2), [
    (0, struct.pack('>Hhh', 1, -100, 2) + b'\x01\x01\x02')]), ok()])
files['layer-real-mask-without-rectangle.psd'] = psd([rgb((0, 0, 2, 2), extra=[(-3, raw_channel(bytes(4)))],
    mask=struct.pack('>iiii', 0, 0, 2, 2) + bytes(4)), ok()])
files['layer-rgb-without-blue.psd'] = psd([layer((0, 0, 2, 2), [(0, raw_channel(bytes(4))), (1, raw_channel(bytes(4)))])])
files['layer-rect-2gib-square.psd'] = psd([layer((0, 0, 0x7fffffff, 0x7fffffff),
    [(0, raw_channel(bytes(8))), (1, raw_channel(bytes(8))), (2, raw_channel(bytes(8)))])])
files['layer-rect-width-past-32-bits.psd'] = psd([layer((0, -0x80000000, 1, 0x7fffffff),
    [(0, raw_channel(bytes(8)))])])
files['layer-rect-inverted.psd'] = psd([layer((4, 4, 0, 8), [(0, raw_channel(bytes(8)))])])
files['layer-mask-rows-2gib.psd'] = psd([rgb((0, 0, 2, 2), extra=[(-2, struct.pack('>H', 1) + bytes(64))],
    mask=struct.pack('>iiii', 0, 0, 0x7fffffff, 1) + bytes(4)), ok()])
files['layer-luni-count-past-block.psd'] = psd([rgb((0, 0, 2, 2), name=b'plain',
    additional=b'8BIMluni' + struct.pack('>II', 8, 0x7fffffff) + b'\0A\0\0')])
files['layer-depth-32.psd'] = psd([ok()], depth=32)
files['layer-depth-1.psd'] = psd([ok()], depth=1)
files['layer-lab-mode.psd'] = psd([ok()], mode=9)
# Files that end inside the channel data of their last layer.
raw_layer = rgb((0, 0, 4, 4), code=0)
rle_layer = rgb((0, 0, 4, 4))
files['layer-truncated-in-raw-row.psd'] = psd([raw_layer], section_length=2,
    cut=lambda b, s: b.index(bytes([30]) * 16) + 6)
files['layer-truncated-in-packed-row.psd'] = psd([rle_layer], section_length=2,
    cut=lambda b, s: b.rindex(lit([30] * 4)) + 2)
files['layer-truncated-in-row-table.psd'] = psd([rle_layer], section_length=2,
    cut=lambda b, s: b.rindex(lit([30] * 4)) - 4 * 5)
many_rec, many_data = layer((0, 0, 2, 2), [(0, raw_channel(bytes(4)))])
many_rec = many_rec[:16] + struct.pack('>H', 65535) + many_rec[18:]
files['layer-channel-count-65535.psd'] = psd([(many_rec, many_data)])
# A 32-bit layer's raw channel whose rectangle's bytes pass 64 bits.
files['layer-raw-channel-area-past-64-bits.psd'] = psd([layer((0, 0, 0x7fffffff, 0x7fffffff),
    [(0, raw_channel(bytes(8))), (1, raw_channel(bytes(8))), (2, raw_channel(bytes(8)))])], depth=32)
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
print(len(files))
