#!/bin/bash
# Times `pxpsd save in.ppm out.psd` beside ImageMagick's `convert in.ppm
# out.psd` on the same generated 8000 x 6000 RGB input (smooth gradients with
# noise), printing MB/s of input and the peak resident set of each.
# Usage: bench/save_vs_imagemagick.sh PATH/TO/pxpsd [WIDTH HEIGHT]
set -euo pipefail
pxpsd=${1:?usage: $0 PATH/TO/pxpsd [WIDTH HEIGHT]}
width=${2:-8000}
height=${3:-6000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/in.ppm" "$width" "$height" <<'PY'
import random, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
# 64 noisy gradient rows, brightened step by step down the image.
rows = [bytes((((x // 3) * (x % 3 + 1)) // 40 + y + random.randrange(0, 9)) % 256
              for x in range(3 * w)) for y in range(64)]
shift = [bytes((v + k) % 256 for v in range(256)) for k in range(256)]
with open(path, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        f.write(rows[y % 64].translate(shift[(y // 24) % 256]))
PY
bytes=$((width * height * 3))

run() {
    local name=$1
    shift
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
    local secs rss
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$work/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    awk -v n="$name" -v b="$bytes" -v s="$secs" -v r="$rss" \
        'BEGIN {printf "%-12s %8.1f MB/s  %7.2f s  peak RSS %8.1f MiB\n", n, (s > 0 ? b / s / 1e6 : 0), s, r / 1024}'
}

run "pxpsd save" "$pxpsd" save "$work/in.ppm" "$work/pxpsd.psd"
if command -v convert >/dev/null 2>&1; then
    run "convert" convert "$work/in.ppm" "$work/convert.psd"
else
    echo "ImageMagick convert not found: skipped"
fi
ls -l "$work"/*.psd | awk '{print $5, $9}'
