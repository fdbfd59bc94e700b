#!/usr/bin/env bash
# What `pxpsd save` writes from transparent images, and from the export of a
# transparent document, opens transparent in psd-tools, ImageMagick and GIMP
# (cli_save_transparency.py says how each is asked; a reader that is not
# installed is skipped).
set -euo pipefail
pxpsd=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_save_transparency.py" "$pxpsd" "$work"
