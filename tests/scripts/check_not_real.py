#!/usr/bin/python3
"""Documents whose stored merged image is a placeholder (flagged not
real): renders each with the module and with psd-tools' composite() and
prints, per file, whether ours is white, the PSNR between the two
(8-bit RGB matted on white) and the share of pixels that differ by more
than 8 levels. There is no Photoshop rendering to judge by; psd-tools is
the independent second opinion.

usage: check_not_real.py HOST
"""
import json
import os
import subprocess
import sys
import tempfile
import warnings
import logging

import numpy as np

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render_score as rs  # noqa: E402
from psd_tools import PSDImage  # noqa: E402


def main():
    host = sys.argv[1]
    wild = os.environ.get("PXPSD_WILD", "/work/shared/wild")
    manifest = json.load(open(os.path.join(wild, "manifest.json")))
    white = 0
    rows = []
    for entry in manifest["files"]:
        if entry.get("has_real_merged_data") is not False:
            continue
        path = os.path.normpath(os.path.join(wild, entry["file"]))
        mode, depth, planes, has_alpha, color = rs.read_merged(path)
        with tempfile.NamedTemporaryFile(suffix=".raw") as out:
            r = subprocess.run([host, path, out.name, "f32"], capture_output=True, text=True)
            if r.returncode != 0:
                print("FAIL %s: %s" % (entry["file"], r.stderr.strip()))
                continue
            ours, alpha = rs.read_ours(out.name, mode, color)
        a = alpha / 255.0
        our_rgb = rs.to_rgb(mode, ours * a + rs.white_of(mode, color) * (1 - a))
        try:
            peer = PSDImage.open(path).composite(ignore_preview=True).convert("RGBA")
        except Exception as e:
            print("ours only %s: white %s (%s)" % (entry["file"], bool((our_rgb == 255).all()), e))
            continue
        p = np.asarray(peer).astype(np.float64)
        pa = p[:, :, 3:4] / 255.0
        peer_rgb = np.rint(p[:, :, :3] * pa + 255 * (1 - pa))
        is_white = bool((our_rgb == 255).all())
        white += is_white
        far = float(np.mean(np.abs(our_rgb.astype(np.float64) - peer_rgb).max(axis=2) > 8))
        psnr = rs.psnr(our_rgb, peer_rgb)
        rows.append(psnr)
        print("%7.2f dB  %5.1f%% far  white=%s  %s" % (min(psnr, 999), 100 * far, is_white, entry["file"]))
    print("not-real files: %d rendered, %d white, median PSNR to psd-tools %.2f dB" % (
        len(rows), white, float(np.median([min(v, 999) for v in rows])) if rows else 0))


if __name__ == "__main__":
    sys.exit(main())
