#!/usr/bin/env bash
# Times `pxpsd load` on large generated files (8000 x 6000 unless told:
# RGB 8-bit run-length and raw, 16-bit RGB, CMYK, grey) to .raw and .png,
# printing decoded MB/s (bytes of delivered rows per second) and the peak
# resident set; then loads the same RGB image at a quarter of the height to
# show that the peak resident set does not grow with the image.
# Usage: bench/load_cli.sh PATH/TO/pxpsd [WIDTH HEIGHT]
set -euo pipefail
pxpsd=${1:?usage: $0 PATH/TO/pxpsd [WIDTH HEIGHT]}
width=${2:-8000}
height=${3:-6000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

# name mode depth channels compression bytes-per-pixel-delivered
cases=(
    "rgb8-rle 3 8 3 rle 3"
    "rgb8-raw 3 8 3 raw 3"
    "rgb16-rle 3 16 3 rle 6"
    "cmyk8-rle 4 8 4 rle 3"
    "grey8-rle 1 8 1 rle 1"
)

measure() {  # file out label rows bytes-per-pixel
    local file=$1 out=$2 label=$3 rows=$4 bpp=$5
    /usr/bin/time -v "$pxpsd" load "$file" "$out" 2>"$work/time.txt" >/dev/null ||
        { cat "$work/time.txt" >&2; exit 1; }
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    /usr/bin/python3 - "$label" "$wall" "$rss" "$width" "$rows" "$bpp" <<'PY'
import sys
label, wall, rss, w, h, bpp = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
parts = [float(p) for p in wall.split(":")]
seconds = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
mb = w * h * bpp / 1e6
print(f"{label:<28} {w}x{h:<6} {seconds:7.2f} s {mb / max(seconds, 1e-9):8.1f} MB/s  peak RSS {rss / 1024:7.1f} MiB")
PY
    rm -f "$out"
}

echo "pxpsd load, ${width} x ${height}"
for c in "${cases[@]}"; do
    read -r name mode depth channels comp bpp <<<"$c"
    /usr/bin/python3 "$here/make_large_psd.py" "$work/$name.psd" "$width" "$height" "$mode" "$depth" "$channels" "$comp"
    measure "$work/$name.psd" "$work/out.raw" "$name -> .raw" "$height" "$bpp"
    measure "$work/$name.psd" "$work/out.png" "$name -> .png" "$height" "$bpp"
    rm -f "$work/$name.psd"
done

echo "peak RSS against height (rgb8-rle -> .raw and .png)"
for h in $((height / 4)) "$height"; do
    /usr/bin/python3 "$here/make_large_psd.py" "$work/h.psd" "$width" "$h" 3 8 3 rle
    measure "$work/h.psd" "$work/out.raw" "height $h -> .raw" "$h" 3
    measure "$work/h.psd" "$work/out.png" "height $h -> .png" "$h" 3
    rm -f "$work/h.psd"
done
