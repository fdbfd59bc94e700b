#!/usr/bin/env bash
# Whole processes of the Python package beside psd-tools on the benchmark's
# generated documents, each run BENCH_REPS times in turns; wall time, CPU
# time and peak resident set per run, from /usr/bin/time -v:
#   composite  pxpsd.open(p).composite() (every core, and one thread) beside
#              PSDImage.open(p).numpy(), on the 8000 x 6000 photograph at 8
#              and 16 bits and on the ten-layer file;
#   render     pxpsd.open(p).render() beside PSDImage.open(p).composite()
#              from the layers, on the ten-layer file (2000 x 2000, as
#              bench/run.sh makes it);
#   rows       with BENCH_PSB=1: a 60,000 x 40,000 PSB read band by band by
#              rows() (default bands), pxpsd alone (7 GB of pixels; the file is
#              deleted afterwards).
#
# usage: python/bench/composite_vs_psd_tools.sh [BUILD]   (default build/release)
# environment: PXPSD_BENCH_DIR (/tmp/pxpsd-python-bench), BENCH_REPS (3),
#   BENCH_WIDTH, BENCH_HEIGHT (8000 x 6000), BENCH_KINDS ("photo-rle photo16-rle"),
#   BENCH_LAYERS ("layers-10", at 2000 x 2000; empty: none), BENCH_PSB (0)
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
psd_tools='import sys, warnings; warnings.simplefilter("ignore"); from psd_tools import PSDImage'
declare -A code=(
    [pxpsd]='import sys, pxpsd; a = pxpsd.open(sys.argv[1]).composite(); print(a.shape, a.dtype)'
    [pxpsd-1thread]='import sys, pxpsd; a = pxpsd.open(sys.argv[1], threads=1).composite(); print(a.shape, a.dtype)'
    [psd-tools]="$psd_tools"'; a = PSDImage.open(sys.argv[1]).numpy(); print(a.shape, a.dtype)'
    [pxpsd-render]='import sys, pxpsd; a = pxpsd.open(sys.argv[1]).render(); print(a.shape, a.dtype)'
    [pxpsd-render-1thread]='import sys, pxpsd; a = pxpsd.open(sys.argv[1], threads=1).render(); print(a.shape, a.dtype)'
    [psd-tools-render]="$psd_tools"'; a = PSDImage.open(sys.argv[1]).composite(ignore_preview=True); print(a.size, a.mode)'
    [pxpsd-rows]='import sys, pxpsd
n = 0
for top, band in pxpsd.open(sys.argv[1]).rows(): n += band.shape[0]
print(n)'
)

measure() { # name, file
    local out
    out=$( { /usr/bin/time -v "$python" -c "${code[$1]}" "$2" >/dev/null; } 2>&1)
    local wall user sys rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' <<<"$out")
    user=$(awk -F': ' '/User time/ {print $2}' <<<"$out")
    sys=$(awk -F': ' '/System time/ {print $2}' <<<"$out")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' <<<"$out")
    printf '%-22s wall %8s  cpu %7.2f s  peak %6d MiB\n' "$1" "$wall" "$(echo "$user + $sys" | bc)" $((rss / 1024))
}

run() { # kind width height names...
    local kind=$1 w=$2 h=$3
    shift 3
    local file=$work/$kind-${w}x$h.psd
    [[ -s $file ]] || "$work/make_psd" "$file" "$w" "$h" "$kind" >/dev/null
    echo "== $kind ${w}x$h ($(du -m "$file" | cut -f1) MiB)"
    for ((r = 0; r < reps; r++)); do
        for name in "$@"; do measure "$name" "$file"; done
    done
}

for kind in ${BENCH_KINDS-photo-rle photo16-rle}; do
    run "$kind" "$width" "$height" pxpsd pxpsd-1thread psd-tools
done
for kind in ${BENCH_LAYERS-layers-10}; do
    run "$kind" 2000 2000 pxpsd pxpsd-1thread psd-tools pxpsd-render pxpsd-render-1thread psd-tools-render
done

if [[ ${BENCH_PSB:-0} == 1 ]]; then
    psb=$work/photo-60000x40000.psb
    trap 'rm -f "$psb"' EXIT
    "$work/make_psd" "$psb" 60000 40000 photo-rle-psb >/dev/null
    echo "== photo-rle-psb 60000x40000 ($(du -m "$psb" | cut -f1) MiB)"
    measure pxpsd-rows "$psb"
    rm -f "$psb"
fi
