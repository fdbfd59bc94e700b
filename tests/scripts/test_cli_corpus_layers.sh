#!/usr/bin/env bash
# Every corpus file with loadable layers through `pxpsd layers`, checked
# against the manifest and the stored layer planes, then written back with
# `pxpsd save --from-layers` and exported again.
set -euo pipefail
pxpsd=$1
if [[ -z "${PXPSD_CORPUS:-}" || ! -f "$PXPSD_CORPUS/manifest.json" ]]; then
    echo "PXPSD_CORPUS not set: skipped"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_corpus_layers.py" "$pxpsd" "$PXPSD_CORPUS" "$work"
