#!/usr/bin/env bash
# Installs what is missing, builds Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Corpus tests use
# PXPSD_CORPUS, found next to the clone when unset.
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
echo "test: corpus ${PXPSD_CORPUS:-(none: corpus tests skip)}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

./scripts/build.sh debug-asan
ctest --test-dir build/debug-asan --output-on-failure -j "${PXPSD_JOBS:-2}" --timeout 900
