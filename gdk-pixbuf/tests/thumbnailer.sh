#!/usr/bin/env bash
# gdk-pixbuf-thumbnailer through the built loader: 128-pixel thumbnails of
# the test documents and of a few real files (a PSB among them) when
# $PXPSD_WILD names them. usage: thumbnailer.sh DOCUMENTS_DIR
set -euo pipefail
command -v gdk-pixbuf-thumbnailer >/dev/null || { echo "no gdk-pixbuf-thumbnailer: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=("$1"/*.psd "$1"/*.psb)
if [[ -n ${PXPSD_WILD:-} && -d $PXPSD_WILD ]]; then
    # Every fifteenth document and the PSB files, a dozen at most.
    mapfile -t wild < <(find "$PXPSD_WILD" -maxdepth 1 \( -name '*.psd' -o -name '*.psb' \) | sort |
        awk 'NR % 15 == 1 || /\.psb$/' | head -n 12)
    files+=("${wild[@]}")
fi
failed=0
for f in "${files[@]}"; do
    out=$work/thumb.png
    rm -f "$out"
    if ! gdk-pixbuf-thumbnailer -s 128 "$f" "$out" 2>"$work/err" || [[ ! -s $out ]]; then
        echo "FAIL $f: $(cat "$work/err")"
        failed=$((failed + 1))
        continue
    fi
    # Width and height from the PNG header.
    size=$(od -An -tu1 -j16 -N8 "$out" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    read -r w h <<<"$size"
    if ((w > 128 || h > 128 || w == 0 || h == 0)); then
        echo "FAIL $f: a thumbnail of $w x $h"
        failed=$((failed + 1))
    else
        echo "ok $f ($w x $h)"
    fi
done
echo "${#files[@]} thumbnails, $failed failed"
((failed == 0))
