#!/usr/bin/env bash
# Times `pxpsd load` on large generated files (8000 x 6000 unless told:
# RGB 8-bit run-length and raw, 16-bit RGB, CMYK, grey) to null:, .raw and
# .png, and beside it the tools one would otherwise use to turn a PSD file
# into a PNG: ImageMagick (`convert FILE[0] out.png`; frame 0 is the
# composite), Pillow (`Image.open(FILE).save(out.png)`) and psd-tools
# (`PSDImage.open(FILE).topil().save(out.png)`, the stored composite), CMYK
# converted to RGB first since PNG has no CMYK. A competitor that is not installed, or
# that cannot read a file, is reported and skipped.
# Prints MB/s of decoded image (width x height x bytes per delivered pixel,
# the same figure for every tool), seconds, peak resident set and PNG size;
# then loads the same RGB image at a quarter of the height to show that our
# peak resident set does not grow with the image.
# Usage: bench/load_cli.sh PATH/TO/pxpsd [WIDTH HEIGHT]
#        BENCH_COMPETITORS=0 leaves ImageMagick, Pillow and psd-tools out.
set -euo pipefail
pxpsd=${1:?usage: $0 PATH/TO/pxpsd [WIDTH HEIGHT]}
width=${2:-8000}
height=${3:-6000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
python=/usr/bin/python3  # Debian's, where Pillow lives
[[ -x $python ]] || { echo "needs $python (to generate the files)" >&2; exit 1; }

competitors=${BENCH_COMPETITORS:-1}
have_convert=0
have_pillow=0
have_psdtools=0
if [[ $competitors != 0 ]]; then
    if command -v convert >/dev/null 2>&1; then have_convert=1; else echo "ImageMagick convert not found: skipped"; fi
    if "$python" -c "import PIL" 2>/dev/null; then have_pillow=1; else echo "Pillow not found: skipped"; fi
    if "$python" -c "import psd_tools" 2>/dev/null; then have_psdtools=1; else echo "psd-tools not found: skipped"; fi
fi
pillow_code='import sys
from PIL import Image
im = Image.open(sys.argv[1])
(im.convert("RGB") if im.mode == "CMYK" else im).save(sys.argv[2])'
psdtools_code='import sys
from psd_tools import PSDImage
im = PSDImage.open(sys.argv[1]).topil()
(im.convert("RGB") if im.mode == "CMYK" else im).save(sys.argv[2])'

# name mode depth channels compression bytes-per-pixel-delivered
cases=(
    "rgb8-rle 3 8 3 rle 3"
    "rgb8-raw 3 8 3 raw 3"
    "rgb16-rle 3 16 3 rle 6"
    "cmyk8-rle 4 8 4 rle 3"
    "grey8-rle 1 8 1 rle 1"
)

# measure LABEL ROWS BYTES-PER-PIXEL OUT COMMAND...: one line of figures, or
# the reason the command failed.
measure() {
    local label=$1 rows=$2 bpp=$3 out=$4
    shift 4
    rm -f "$out"
    if ! /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt"; then
        printf '%-30s failed: %s\n' "$label" "$(grep -v '^\s*$' "$work/err.txt" | tail -n 1 | cut -c1-70)"
        return 0
    fi
    local size=0
    [[ -f $out ]] && size=$(stat -c %s "$out")
    awk -F': ' -v l="$label" -v w="$width" -v h="$rows" -v b="$bpp" -v size="$size" '
        /Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
        /Maximum resident set size/ { r = $2 }
        END {
            mb = w * h * b / 1e6
            if (s > 0) printf "%-30s %8.1f MB/s %7.2f s", l, mb / s, s
            else printf "%-30s %8s MB/s  < 0.01 s", l, "-"
            printf "  peak RSS %7.1f MiB", r / 1024
            if (size > 0) printf "  %7.1f MB out", size / 1e6
            printf "\n"
        }' "$work/time.txt"
    rm -f "$out"
}

echo "load ${width} x ${height}"
for c in "${cases[@]}"; do
    read -r name mode depth channels comp bpp <<<"$c"
    file=$work/$name.psd
    "$python" "$here/make_large_psd.py" "$file" "$width" "$height" "$mode" "$depth" "$channels" "$comp"
    measure "$name pxpsd -> null:" "$height" "$bpp" "$work/none" "$pxpsd" load "$file" null:
    measure "$name pxpsd -> .raw" "$height" "$bpp" "$work/out.raw" "$pxpsd" load "$file" "$work/out.raw"
    measure "$name pxpsd -> .png" "$height" "$bpp" "$work/out.png" "$pxpsd" load "$file" "$work/out.png"
    if [[ $have_convert == 1 ]]; then
        measure "$name convert -> .png" "$height" "$bpp" "$work/out.png" convert "$file[0]" "$work/out.png"
    fi
    if [[ $have_pillow == 1 ]]; then
        measure "$name Pillow -> .png" "$height" "$bpp" "$work/out.png" "$python" -c "$pillow_code" "$file" "$work/out.png"
    fi
    if [[ $have_psdtools == 1 ]]; then
        measure "$name psd-tools -> .png" "$height" "$bpp" "$work/out.png" "$python" -c "$psdtools_code" "$file" "$work/out.png"
    fi
    rm -f "$file"
done

echo "pxpsd peak RSS against height (rgb8-rle)"
for h in $((height / 4)) "$height"; do
    "$python" "$here/make_large_psd.py" "$work/h.psd" "$width" "$h" 3 8 3 rle
    measure "height $h -> .raw" "$h" 3 "$work/out.raw" "$pxpsd" load "$work/h.psd" "$work/out.raw"
    measure "height $h -> .png" "$h" 3 "$work/out.png" "$pxpsd" load "$work/h.psd" "$work/out.png"
    rm -f "$work/h.psd"
done
