#!/usr/bin/env bash
# The composite of a large generated document as a numpy array: pxpsd
# (every core, and one thread) beside psd-tools (PSDImage.open().numpy()),
# each run BENCH_REPS times in turns; wall time, CPU time and peak resident
# set per run, from /usr/bin/time -v.
#
# usage: python/bench/composite_vs_psd_tools.sh [BUILD]   (default build/release)
# environment: PXPSD_BENCH_DIR (/tmp/pxpsd-python-bench), BENCH_REPS (3),
#   BENCH_WIDTH, BENCH_HEIGHT (8000 x 6000), BENCH_KINDS ("photo-rle photo16-rle")
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/release}" && pwd)
work=${PXPSD_BENCH_DIR:-/tmp/pxpsd-python-bench}
reps=${BENCH_REPS:-3}
width=${BENCH_WIDTH:-8000}
height=${BENCH_HEIGHT:-6000}
python=/usr/bin/python3
mkdir -p "$work"

if [[ ! -x $work/make_psd || $here/../../bench/make_psd.c -nt $work/make_psd ]]; then
    cc -O2 -o "$work/make_psd" "$here/../../bench/make_psd.c" -lm
fi

export PYTHONPATH=$build/python
declare -A code=(
    [pxpsd]='import sys, pxpsd; a = pxpsd.open(sys.argv[1]).composite(); print(a.shape, a.dtype)'
    [pxpsd-1thread]='import sys, pxpsd; a = pxpsd.open(sys.argv[1], threads=1).composite(); print(a.shape, a.dtype)'
    [psd-tools]='import sys, warnings; warnings.simplefilter("ignore"); from psd_tools import PSDImage; a = PSDImage.open(sys.argv[1]).numpy(); print(a.shape, a.dtype)'
)

measure() { # name, file
    local out
    out=$( { /usr/bin/time -v "$python" -c "${code[$1]}" "$2" >/dev/null; } 2>&1)
    local wall user sys rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' <<<"$out")
    user=$(awk -F': ' '/User time/ {print $2}' <<<"$out")
    sys=$(awk -F': ' '/System time/ {print $2}' <<<"$out")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' <<<"$out")
    printf '%-14s wall %8s  cpu %7.2f s  peak %6d MiB\n' "$1" "$wall" "$(echo "$user + $sys" | bc)" $((rss / 1024))
}

for kind in ${BENCH_KINDS:-photo-rle photo16-rle}; do
    file=$work/$kind-${width}x$height.psd
    [[ -s $file ]] || "$work/make_psd" "$file" "$width" "$height" "$kind" >/dev/null
    echo "== $kind ${width}x$height ($(du -m "$file" | cut -f1) MiB)"
    for ((r = 0; r < reps; r++)); do
        for name in pxpsd pxpsd-1thread psd-tools; do measure "$name" "$file"; done
    done
done
