#!/usr/bin/env bash
# Every in-scope corpus file through `pxpsd info` and `pxpsd load`, checked
# with Pillow against the stored planes and the exact reference PNGs; the
# exact references saved with `pxpsd save` and loaded back.
set -euo pipefail
pxpsd=$1
if [[ -z "${PXPSD_CORPUS:-}" || ! -f "$PXPSD_CORPUS/manifest.json" ]]; then
    echo "PXPSD_CORPUS not set: skipped"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_corpus_check.py" "$pxpsd" "$PXPSD_CORPUS" "$work"
