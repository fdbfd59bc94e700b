#!/usr/bin/python3
# Writes the hostile embedded-profile files (profile-*.psd) next to this
# script: one-pixel documents whose resource 1039 carries a profile with the
# fault each is named for. The base profile is the colour engine's sRGB as
# Pillow writes it.
import io, os, struct
from PIL import ImageCms

out = os.path.dirname(os.path.abspath(__file__))
base = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()

def psd(profile, mode=3, channels=3):
    b = b'8BPS' + struct.pack('>H6xhIIhh', 1, channels, 1, 1, 8, mode)
    b += struct.pack('>I', 0)
    block = b'8BIM' + struct.pack('>H', 1039) + b'\0\0' + struct.pack('>I', len(profile)) + profile
    if len(profile) % 2:
        block += b'\0'
    b += struct.pack('>I', len(block)) + block
    b += struct.pack('>I', 0)
    return b + struct.pack('>H', 0) + bytes([0x80] * channels)

def patch(p, at, value):
    return p[:at] + struct.pack('>I', value) + p[at + 4:]

files = {
    'profile-truncated.psd': psd(base[:len(base) // 2]),
    'profile-claims-1gib.psd': psd(patch(base, 0, 1 << 30)),
    'profile-tag-offset-past-end.psd': psd(patch(base, 128 + 4 + 4, 0x7FFFFF00)),
    'profile-tag-size-past-end.psd': psd(patch(base, 128 + 4 + 8, 0x7FFFFF00)),
    'profile-tag-count-huge.psd': psd(patch(base, 128, 0x15555555)),
    'profile-rgb-in-cmyk-document.psd': psd(base, mode=4, channels=4),
}
for name, data in files.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
