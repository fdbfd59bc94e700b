#!/usr/bin/env python3
"""Copies a PSD file with an ICC profile added as resource 1039 (the
profile's bytes as they are), for the benchmarks that load through it."""
import struct
import sys


def main():
    src, profile_path, dst = sys.argv[1:4]
    data = open(src, 'rb').read()
    profile = open(profile_path, 'rb').read()
    mode_length = struct.unpack('>I', data[26:30])[0]
    at = 30 + mode_length
    resources_length = struct.unpack('>I', data[at:at + 4])[0]
    block = b'8BIM' + struct.pack('>H', 1039) + b'\0\0' + struct.pack('>I', len(profile)) + profile
    if len(profile) % 2:
        block += b'\0'
    end = at + 4 + resources_length
    out = data[:at] + struct.pack('>I', resources_length + len(block)) + data[at + 4:end] + block + data[end:]
    open(dst, 'wb').write(out)


if __name__ == '__main__':
    main()
