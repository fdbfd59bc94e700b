# Writes the hostile files of the composite load (load-*.psd) next to this
# script; each is named for the fault it carries.
import struct, os
out = os.path.dirname(os.path.abspath(__file__))

def header(channels=3, rows=4, cols=4, depth=8, mode=3, sig=b'8BPS', version=1):
    return sig + struct.pack('>H6xhIIhh', version, channels, rows, cols, depth, mode)

def psd(channels=3, rows=4, cols=4, depth=8, mode=3, cm=b'', cm_len=None, res=b'', res_len=None,
        layer=b'', layer_len=None, compression=0, data=b'', with_compression=True):
    b = header(channels, rows, cols, depth, mode)
    b += struct.pack('>I', len(cm) if cm_len is None else cm_len) + cm
    b += struct.pack('>I', len(res) if res_len is None else res_len) + res
    b += struct.pack('>I', len(layer) if layer_len is None else layer_len) + layer
    if with_compression:
        b += struct.pack('>H', compression) + data
    return b

def raw_planes(channels, rows, P, fill=0x40):
    return bytes((fill + i) & 0xff for i in range(channels * rows * P))

def rle(planes_rows, counts=None):
    # planes_rows: list of list of packed rows
    table = b''; body = b''
    for plane in planes_rows:
        for row in plane:
            table += struct.pack('>H', len(row)); body += row
    return table + body

def lit(row):  # literal packing of a short row
    return bytes([len(row) - 1]) + bytes(row)

files = {}
good_rle = rle([[lit([1, 2, 3, 4])] * 4 for _ in range(3)])
files['load-empty.psd'] = b''
files['load-truncated-header.psd'] = psd(data=raw_planes(3, 4, 4))[:20]
files['load-truncated-in-sections.psd'] = psd(res=b'8BIM' + b'\x03\xed' + b'\0\0' + struct.pack('>I', 16) + bytes(16), data=raw_planes(3, 4, 4))[:40]
files['load-no-image-data.psd'] = psd(with_compression=False)
files['load-truncated-in-planes.psd'] = psd(data=raw_planes(3, 4, 4))[:-20]
files['load-truncated-in-rle-table.psd'] = psd(compression=1, data=good_rle)[:-(len(good_rle) - 10)]
files['load-truncated-in-rle-rows.psd'] = psd(compression=1, data=good_rle)[:-7]
files['load-rle-rowcount-0.psd'] = psd(compression=1, data=rle([[lit([1, 2, 3, 4]), b'', lit([1, 2, 3, 4]), lit([1, 2, 3, 4])]] + [[lit([1, 2, 3, 4])] * 4] * 2))
bad = bytearray(psd(compression=1, data=good_rle))
pos = len(bad) - len(good_rle) + 2 * 8  # last channel, row 0: the sums stay sound
bad[pos:pos + 2] = b'\xff\xff'
files['load-rle-rowcount-65535.psd'] = bytes(bad)
files['load-rle-row-ends-early.psd'] = psd(compression=1, data=rle([[lit([1, 2, 3, 4]), b'\x01\x07\x08', lit([1, 2, 3, 4]), lit([1, 2, 3, 4])]] + [[lit([1, 2, 3, 4])] * 4] * 2))
files['load-rle-literal-past-count.psd'] = psd(compression=1, data=rle([[b'\x7f\x01\x02\x03'] * 4] * 3))
files['load-rle-replicate-without-value.psd'] = psd(compression=1, data=rle([[b'\x01\x01\x02\xfe'] * 4] * 3))
files['load-rle-16bit-row-short.psd'] = psd(depth=16, compression=1, data=rle([[b'\xfd\x00'] * 4] * 3))
files['load-rle-sum-past-end.psd'] = psd(channels=3, rows=2, cols=40000, compression=1,
    data=struct.pack('>6H', 60000, 60000, 10, 10, 10, 10) + bytes(100))
files['load-channels-0.psd'] = psd(channels=0, data=b'')
files['load-channels-56.psd'] = psd(channels=56, data=raw_planes(3, 4, 4))
files['load-channels-56-rle.psd'] = psd(channels=56, compression=1, data=good_rle)
files['load-channels-negative.psd'] = psd(channels=-3, data=raw_planes(3, 4, 4))
files['load-colormode-length-past-end.psd'] = psd(cm_len=0x7ffffff0, data=raw_planes(3, 4, 4))
files['load-colormode-length-over-2gib.psd'] = psd(cm_len=0xfffffff0, data=raw_planes(3, 4, 4))
files['load-resources-length-past-end.psd'] = psd(res_len=0x00100000, data=raw_planes(3, 4, 4))
files['load-layer-length-over-2gib.psd'] = psd(layer_len=0x80000000, data=raw_planes(3, 4, 4))
files['load-indexed-palette-past-end.psd'] = psd(channels=1, mode=2, cm=bytes(10), data=raw_planes(1, 4, 4))
files['load-columns-2gib.psd'] = psd(channels=1, mode=1, rows=1, cols=0x7fffffff, data=bytes(64))
files['load-rows-2gib.psd'] = psd(channels=3, rows=0x7fffffff, cols=4, data=raw_planes(3, 4, 4))
files['load-rows-2gib-rle.psd'] = psd(channels=3, rows=0x7fffffff, cols=4, compression=1, data=good_rle)
files['load-columns-0-rows-2gib.psd'] = psd(channels=3, rows=0x7fffffff, cols=0, data=b'')
files['load-depth-0.psd'] = psd(depth=0, data=raw_planes(3, 4, 4))
files['load-depth-negative.psd'] = psd(depth=-8, compression=1, data=good_rle)
files['load-depth-32-rle.psd'] = psd(depth=32, channels=1, mode=1, compression=1, data=rle([[lit(list(range(16)))] * 4]))
files['load-cmyk-depth-and-channels-negative.psd'] = psd(channels=-32768, mode=4, depth=-32768, data=raw_planes(4, 4, 4))
files['load-cmyk-truncated-in-planes.psd'] = psd(channels=4, mode=4, data=raw_planes(4, 4, 4))[:-30]
files['load-lab16-rle-rowcount-65535.psd'] = psd(channels=3, mode=9, depth=16, compression=1,
    data=struct.pack('>12H', *([65535] * 12)) + bytes(64))
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
print(len(files))
