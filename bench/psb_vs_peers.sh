#!/usr/bin/env bash
# A document past what version 1 can hold: a generated 60,000 x 40,000 RGB
# 8-bit PSB with run-length data, once photographic and once flat, loaded by
# pxpsd and by the peers that read PSB at all, then `pxpsd save` of the same
# pixels from a PPM. Each file is several GB: one is generated, measured and
# deleted before the next, so the disk holds at most one input (and, for
# ImageMagick, its pixel cache).
#
#   load1     `pxpsd load FILE null: --threads 1` (version 2 goes through
#             the extension's pxLoadPixels)
#   load      the same with every core granted (the default)
#   classic1  `flt_load FILE 1` (bench/flt_load.c, built beside pxpsd): the
#             rows through fltLoad into a callback that drops them
#   classic   the same with every core granted
#   psd-tools PSDImage.open(FILE).topil(), the cheapest call that decodes the
#             stored composite (Debian's /usr/bin/python3)
#   imagemagick  `convert FILE[0] null:` with a policy that lets it hold the
#             image, on disk if it must
#   save      `pxpsd save IN.ppm OUT.psb` (photographic content), beside the
#             goal: peak resident set under the source's size + 16 MiB
#
# Every command runs under `timeout` and `prlimit --as` (the machine has no
# swap: a peer that grows past the cap fails instead of taking the machine
# down); one that fails is reported as "could not (reason)". pxpsd runs
# $BENCH_PSB_REPS times after one untimed run (page cache), each peer once.
#
# usage: bench/psb_vs_peers.sh [PATH/TO/pxpsd]   (default: build/bench/bin/pxpsd)
# environment:
#   PXPSD_BENCH_DIR       work directory (/tmp/pxpsd-bench); files go in psb/
#   BENCH_PSB_WIDTH, BENCH_PSB_HEIGHT   size (60000 x 40000)
#   BENCH_PSB_CONTENTS    "photo flat" (empty: the save only)
#   BENCH_PSB_REPS        timed runs of each pxpsd command (3)
#   BENCH_PSB_TIMEOUT     seconds a command may take (1200)
#   BENCH_PSB_MEMORY_GB   address-space cap of every command (20)
#   BENCH_PSB_PEERS       "psd-tools imagemagick" (empty: pxpsd only)
#   BENCH_PSB_SAVE        1: also time the save (0: skip it)
set -euo pipefail
set -f # commands are split into words here, and "FILE[0]" is no pattern

here=$(cd "$(dirname "$0")" && pwd)
pxpsd=${1:-$here/../build/bench/bin/pxpsd}
[[ -x $pxpsd ]] || { echo "pxpsd not found at $pxpsd (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }
pxpsd=$(cd "$(dirname "$pxpsd")" && pwd)/$(basename "$pxpsd")
flt_load=$(dirname "$pxpsd")/flt_load
work=${PXPSD_BENCH_DIR:-/tmp/pxpsd-bench}
dir=$work/psb
width=${BENCH_PSB_WIDTH:-60000}
height=${BENCH_PSB_HEIGHT:-40000}
contents=${BENCH_PSB_CONTENTS-photo flat}
reps=${BENCH_PSB_REPS:-3}
limit_s=${BENCH_PSB_TIMEOUT:-1200}
memory_gb=${BENCH_PSB_MEMORY_GB:-20}
peers=${BENCH_PSB_PEERS-psd-tools imagemagick}
with_save=${BENCH_PSB_SAVE:-1}
python=/usr/bin/python3 # Debian's, where psd-tools lives

"$here/deps.sh"
mkdir -p "$work/bin" "$dir/magick" "$dir/magick-tmp"
for helper in measure make_psd; do
    if [[ ! -x $work/bin/$helper || $here/$helper.c -nt $work/bin/$helper ]]; then
        gcc -O2 -Wall -Wextra -o "$work/bin/$helper" "$here/$helper.c" -lm
    fi
done

# ImageMagick (Q16) needs 8 bytes a pixel: 19.2 GB for the full size, more
# than its memory limit here, so its pixel cache goes to a file beside ours.
cat >"$dir/magick/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="width" value="1MP"/>
  <policy domain="resource" name="height" value="1MP"/>
  <policy domain="resource" name="area" value="64GP"/>
  <policy domain="resource" name="disk" value="40GiB"/>
  <policy domain="resource" name="time" value="86400"/>
</policymap>
EOF
export MAGICK_CONFIGURE_PATH=$dir/magick MAGICK_TMPDIR=$dir/magick-tmp
cat >"$work/bin/psdtools_psb.py" <<'EOF'
import sys
from psd_tools import PSDImage
if PSDImage.open(sys.argv[1]).topil() is None:
    sys.exit("no stored composite")
EOF

table=$dir/table.txt
summary=$dir/summary.txt
: >"$table"
: >"$summary"
say() { echo "$*" | tee -a "$table"; }
row() { printf '%-28s %9s %9s %10s %8s   %s\n' "$@" | tee -a "$table"; }
free_gb() { df -P --block-size=1G "$dir" | awk 'NR == 2 {print $4}'; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# Runs one command under the caps; leaves "wall user sys rss status" in
# $dir/last.txt and the command's stderr in $dir/stderr.txt.
run_capped() {
    "$work/bin/measure" "$dir/last.txt" timeout -k 30 "$limit_s" \
        prlimit --as=$((memory_gb * 1024 * 1024 * 1024)) -- "$@" >/dev/null 2>"$dir/stderr.txt"
}

why_not() { # status -> reason
    case $1 in
        124 | 137) echo "timed out after $limit_s s" ;;
        *) local last
           last=$(grep -v '^\s*$' "$dir/stderr.txt" | tail -n 1 | cut -c1-90)
           echo "exit $1: ${last:-no message}" ;;
    esac
}

# measure NAME RUNS BYTES PREPARE COMMAND...: RUNS timed runs (after one
# untimed run when RUNS > 1); prints the median wall, CPU and peak.
measure_cmd() {
    local name=$1 runs=$2 bytes=$3 prepare=$4
    shift 4
    local log=$dir/${name//\//-}.log load
    : >"$log"
    load=$(load_now)
    if ((runs > 1)); then
        eval "$prepare"
        run_capped "$@"
    fi
    for ((i = 0; i < runs; i++)); do
        eval "$prepare"
        run_capped "$@"
        cat "$dir/last.txt" >>"$log"
        local status
        status=$(awk '{print $5}' "$dir/last.txt")
        if [[ $status != 0 ]]; then
            local reason
            reason=$(why_not "$status")
            row "$name" "could not" "" "" "" "($reason; wall $(awk '{printf "%.1f s, peak %.0f MiB", $1, $4 / 1024}' "$dir/last.txt"); load $load)"
            echo "$name could-not reason=\"$reason\" $(awk '{printf "wall=%.1f rss_mib=%.0f", $1, $4 / 1024}' "$dir/last.txt") load=\"$load\"" >>"$summary"
            return 0
        fi
    done
    local wall cpu rss all
    wall=$(sort -g -k1,1 "$log" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
    cpu=$(awk '{print $2 + $3}' "$log" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
    rss=$(sort -g -k4,4 "$log" | awk '{v[NR] = $4} END {print v[int((NR + 1) / 2)]}')
    all=$(awk '{printf "%s%.2f", (NR > 1 ? "," : ""), $1}' "$log")
    row "$name" "$(printf %.2f "$wall")" "$(printf %.2f "$cpu")" "$(awk -v r="$rss" 'BEGIN {printf "%.1f", r / 1024}')" \
        "$(awk -v b="$bytes" -v w="$wall" 'BEGIN {printf "%.0f", b / w / 1e6}')" "(runs $all s; load $load)"
    echo "$name wall=$wall cpu=$cpu rss_kib=$rss runs=$all load=\"$load\"" >>"$summary"
}

bytes=$((width * height * 3))
clear_cache="find $dir/magick-tmp -mindepth 1 -delete"
say "pxpsd beside its peers on a ${width} x ${height} RGB 8-bit PSB ($(nproc) cores, $(free -g | awk '/^Mem/ {print $2}') GB memory)"
say "caps: ${limit_s} s and ${memory_gb} GiB of address space per command; pxpsd median of $reps runs, peers one run"
row "command" "wall s" "cpu s" "peak MiB" "MB/s" ""
for content in $contents; do
    file=$dir/rgb8-$content.psb
    need=$((bytes / 1000000000 + 2))
    if (($(free_gb) < need)); then
        say "$content: skipped, $(free_gb) GB free on $dir and the file needs about $need"
        continue
    fi
    start=$(date +%s)
    "$work/bin/make_psd" "$file" "$width" "$height" "$content-rle-psb" >"$dir/made.txt"
    say "$content: $(cat "$dir/made.txt"), file $(stat -c %s "$file") bytes, made in $(($(date +%s) - start)) s"
    measure_cmd "$content/pxpsd-load1" "$reps" "$bytes" : "$pxpsd" load "$file" null: --threads 1
    measure_cmd "$content/pxpsd-load" "$reps" "$bytes" : "$pxpsd" load "$file" null:
    if [[ -x $flt_load ]]; then
        measure_cmd "$content/fltLoad1" "$reps" "$bytes" : "$flt_load" "$file" 1
        measure_cmd "$content/fltLoad" "$reps" "$bytes" : "$flt_load" "$file" "$(nproc)"
    else
        say "$content: no $flt_load (cmake --build --preset bench), fltLoad not timed"
    fi
    for peer in $peers; do
        case $peer in
            psd-tools) measure_cmd "$content/psd-tools" 1 "$bytes" : "$python" "$work/bin/psdtools_psb.py" "$file" ;;
            imagemagick)
                # Its pixel cache: 8 bytes a pixel, on disk past the policy's memory.
                cache_gb=$((width * height * 8 / 1000000000 + 2))
                if (($(free_gb) < cache_gb)); then
                    row "$content/imagemagick" "could not" "" "" "" "(not run: $(free_gb) GB free, its pixel cache needs about $cache_gb)"
                    continue
                fi
                measure_cmd "$content/imagemagick" 1 "$bytes" "$clear_cache" convert "$file[0]" null:
                eval "$clear_cache" ;;
        esac
    done
    rm -f "$file"
done

if [[ $with_save == 1 ]]; then
    ppm=$dir/rgb8-photo.ppm
    out=$dir/saved.psb
    need=$((2 * bytes / 1000000000 + 2))
    if (($(free_gb) < need)); then
        say "save: skipped, $(free_gb) GB free on $dir and source and output need about $need"
    else
        "$work/bin/make_psd" "$ppm" "$width" "$height" photo-ppm
        source_mib=$(awk -v s="$(stat -c %s "$ppm")" 'BEGIN {printf "%.0f", s / 1048576}')
        measure_cmd "photo/pxpsd-save" "$reps" "$bytes" "rm -f $out" "$pxpsd" save "$ppm" "$out"
        say "save: source $source_mib MiB, goal peak under $((source_mib + 16)) MiB; output $(stat -c %s "$out" 2>/dev/null || echo none) bytes"
        rm -f "$ppm" "$out"
    fi
fi
echo "table: $table; summary: $summary"
