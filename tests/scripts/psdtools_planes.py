#!/usr/bin/python3
"""Writes psd-tools' decode of a document's stored merged image to OUT: every
channel of the header's count, channel 0 first, each plane `height` rows of
(depth x width + 7) / 8 bytes, samples big-endian as stored.

usage: psdtools_planes.py FILE OUT"""
import sys

from psd_tools import PSDImage


def main():
    psd = PSDImage.open(sys.argv[1])
    record = psd._record
    planes = record.image_data.get_data(record.header, split=True)
    with open(sys.argv[2], "wb") as out:
        for plane in planes:
            out.write(bytes(plane))
    return 0


sys.exit(main())
