#!/usr/bin/env bash
# Installs what is missing, builds Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Corpus tests use
# PXPSD_CORPUS, found next to the clone when unset. Then two stages: the
# fault-injection tests under valgrind memcheck (scripts/valgrind.sh) and
# each fuzz target for PXPSD_FUZZ_SECONDS seconds (scripts/fuzz.sh), and the
# thread tests under ThreadSanitizer (scripts/tsan.sh); PXPSD_SKIP_VALGRIND=1,
# PXPSD_SKIP_FUZZ=1 or PXPSD_SKIP_TSAN=1 leaves one out.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

./scripts/deps.sh

if [[ -z "${PXPSD_CORPUS:-}" ]]; then
    for dir in "$repo/../shared/corpus" /work/shared/corpus; do
        if [[ -d "$dir" ]]; then
            PXPSD_CORPUS=$(cd "$dir" && pwd)
            export PXPSD_CORPUS
            break
        fi
    done
fi
if [[ -z "${PXPSD_WILD:-}" ]]; then
    for dir in "$repo/../shared/wild" /work/shared/wild; do
        if [[ -d "$dir" ]]; then
            PXPSD_WILD=$(cd "$dir" && pwd)
            export PXPSD_WILD
            break
        fi
    done
fi
echo "test: corpus ${PXPSD_CORPUS:-(none: corpus tests skip)}"
echo "test: wild files ${PXPSD_WILD:-(none: their tests skip)}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

./scripts/build.sh debug-asan
ctest --test-dir build/debug-asan --output-on-failure -j "${PXPSD_JOBS:-2}" --timeout 900

stage() {  # name, command...
    local name=$1 start=$SECONDS
    shift
    echo "test: stage $name"
    "$@"
    echo "test: stage $name done in $((SECONDS - start)) s"
}
[[ "${PXPSD_SKIP_VALGRIND:-0}" == 1 ]] || stage valgrind ./scripts/valgrind.sh
[[ "${PXPSD_SKIP_FUZZ:-0}" == 1 ]] || stage fuzz ./scripts/fuzz.sh
[[ "${PXPSD_SKIP_TSAN:-0}" == 1 ]] || stage tsan ./scripts/tsan.sh
