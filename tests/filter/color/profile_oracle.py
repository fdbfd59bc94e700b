#!/usr/bin/python3
# Independent reference for the profile conversion: the merged image's stored
# colour samples as psd-tools decodes them, reduced to the distinct colours
# (at most LIMIT, spread over the image), and their sRGB values from Pillow's
# ImageCms with the document's own profile, relative colorimetric with
# black-point compensation, evaluated without the engine's precalculation.
#
#   profile_oracle.py IN.psd OUT_DIR [LIMIT]
#
# writes OUT_DIR/samples.bin (8-bit samples as the file stores them: CMYK
# with 255 = no ink; 16-bit documents rounded to 8 bits), OUT_DIR/reference.bin
# (8-bit sRGB, three a pixel) and prints "channels<TAB>count<TAB>description",
# or "unusable ..." when the engine refuses the profile for the mode.
import io, sys
import numpy as np
from PIL import Image, ImageCms
from psd_tools import PSDImage

path, out = sys.argv[1], sys.argv[2]
limit = int(sys.argv[3]) if len(sys.argv) > 3 else 65536
psd = PSDImage.open(path)
header = psd._record.header
mode = int(header.color_mode)
channels = {1: 1, 3: 3, 4: 4}[mode]
profile = psd._record.image_resources.get_data(1039)

planes = psd._record.image_data.get_data(header)[:channels]
dtype = np.uint8 if header.depth == 8 else np.dtype('>u2')
pixels = np.stack([np.frombuffer(p, dtype=dtype) for p in planes], axis=1)
if header.depth == 16:
    pixels = ((pixels.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)
unique = np.unique(pixels, axis=0)
if len(unique) > limit:
    unique = unique[np.linspace(0, len(unique) - 1, limit).astype(np.int64)]
samples = np.ascontiguousarray(unique, dtype=np.uint8)

pil_mode = {1: 'L', 3: 'RGB', 4: 'CMYK'}[mode]
# Pillow's CMYK counts ink (255 = full ink); the file stores the inverse.
given = 255 - samples if mode == 4 else samples
image = Image.frombytes(pil_mode, (len(given), 1), given.tobytes())
try:
    source = ImageCms.ImageCmsProfile(io.BytesIO(profile))
    srgb = ImageCms.createProfile('sRGB')
    flags = ImageCms.FLAGS['BLACKPOINTCOMPENSATION'] | ImageCms.FLAGS['NOTPRECALC']
    transform = ImageCms.buildTransform(source, srgb, pil_mode, 'RGB',
                                        renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC, flags=flags)
except (ImageCms.PyCMSError, OSError) as e:
    print('unusable', e)
    sys.exit(0)
converted = ImageCms.applyTransform(image, transform)
with open(out + '/samples.bin', 'wb') as f:
    f.write(samples.tobytes())
with open(out + '/reference.bin', 'wb') as f:
    f.write(converted.tobytes())
print(channels, len(samples), ImageCms.getProfileDescription(source).strip(), sep='\t')
