# Writes the hostile files of the version-2, ZIP and float paths of the
# merged image (composite-*.psd) next to this script; each is named for the
# fault it carries. All are RGB 4 x 4 unless the name says otherwise.
import os
import struct
import zlib

out = os.path.dirname(os.path.abspath(__file__))


def psd(version=1, channels=3, rows=4, cols=4, depth=8, mode=3, layer_high=0, compression=0, data=b''):
    b = b'8BPS' + struct.pack('>H6xhIIhh', version, channels, rows, cols, depth, mode)
    b += struct.pack('>I', 0)  # colour-mode data
    b += struct.pack('>I', 0)  # resources
    if version == 2:
        b += struct.pack('>II', layer_high, 0)
    else:
        b += struct.pack('>I', 0)
    return b + struct.pack('>H', compression) + data


def rle_v2(counts, rows_data):
    return b''.join(struct.pack('>I', c) for c in counts) + rows_data


planes = bytes((17 * i) & 0xff for i in range(3 * 4 * 4))
literal = b'\x03\x01\x02\x03\x04'
files = {}
files['composite-v2-columns-300001.psd'] = psd(version=2, cols=300001, data=planes)
files['composite-v2-rle-rowcount-past-buffer.psd'] = psd(
    version=2, compression=1, data=rle_v2([0x00100000] + [5] * 11, literal * 12))
files['composite-v2-rle-rowcount-4gib.psd'] = psd(
    version=2, compression=1, data=rle_v2([0xffffffff] * 12, literal * 12))
files['composite-v2-section-length-high-word.psd'] = psd(version=2, layer_high=1, data=planes)
files['composite-zip-too-long.psd'] = psd(compression=2, data=zlib.compress(planes + b'\0'))
files['composite-zip-too-short.psd'] = psd(compression=2, data=zlib.compress(planes[:-1]))
files['composite-zip-trailing-bytes.psd'] = psd(compression=2, data=zlib.compress(planes) + b'\0\0')
files['composite-zip-corrupt.psd'] = psd(compression=3, data=b'\x78\x9c' + bytes(range(40)))
floats = [float('nan'), float('inf'), float('-inf'), -1.0, 0.0, 0.25, 1.0, 3.0e38,
          1.0e-45, -0.0, 0.5, 2.0, float('nan'), 1.0, 0.0, float('inf')]
files['composite-float-grey-nan-inf.psd'] = psd(channels=1, mode=1, depth=32,
                                                data=b''.join(struct.pack('>f', v) for v in floats))
files['composite-float-zip-stream-short.psd'] = psd(channels=1, mode=1, cols=3, depth=32, compression=3,
                                                          data=zlib.compress(bytes(4 * 3 * 4 - 1)))
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
print(len(files))
