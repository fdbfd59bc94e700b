#!/usr/bin/python3
"""Writes every layer channel of a PSD/PSB file as psd-tools decodes it.

Usage: dump_layer_channels.py FILE OUTDIR

OUTDIR/layers.json lists per layer record (file order) its rectangle, mask
rectangle and channels (id, width, height, offset, bytes) in OUTDIR/channels.bin:
each channel's rows exactly as stored, big-endian samples, prediction undone.
Needs Debian's psd-tools (/usr/bin/python3).
"""
import json
import os
import sys

from psd_tools import PSDImage


def channel_size(record, cid):
    if cid == -2 and record.mask_data is not None:
        m = record.mask_data
        return m.right - m.left, m.bottom - m.top
    if cid == -3 and record.mask_data is not None and record.mask_data.real_flags is not None:
        m = record.mask_data
        return m.real_right - m.real_left, m.real_bottom - m.real_top
    return record.right - record.left, record.bottom - record.top


def main():
    path, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    psd = PSDImage.open(path)
    header = psd._record.header
    info = psd._record._get_layer_info()
    layers = []
    with open(os.path.join(out, 'channels.bin'), 'wb') as blob:
        offset = 0
        records = info.layer_records if info is not None else []
        for index, record in enumerate(records):
            entry = {'index': index, 'top': record.top, 'left': record.left,
                     'bottom': record.bottom, 'right': record.right, 'channels': []}
            if record.mask_data is not None:
                m = record.mask_data
                entry['mask'] = [m.top, m.left, m.bottom, m.right]
            for ci, data in zip(record.channel_info, info.channel_image_data[index]):
                cid = int(ci.id)
                width, height = channel_size(record, cid)
                if width <= 0 or height <= 0:
                    raw = b''
                else:
                    raw = data.get_data(width, height, header.depth, header.version)
                blob.write(raw)
                entry['channels'].append({'id': cid, 'width': max(width, 0), 'height': max(height, 0),
                                          'compression': int(data.compression),
                                          'offset': offset, 'bytes': len(raw)})
                offset += len(raw)
            layers.append(entry)
    with open(os.path.join(out, 'layers.json'), 'w') as f:
        json.dump({'version': header.version, 'depth': header.depth, 'mode': int(header.color_mode),
                   'layers': layers}, f)


if __name__ == '__main__':
    main()
