#!/usr/bin/env bash
# load and layers on the wild files beside psd-tools (cli_wild_reading.py).
set -euo pipefail
pxpsd=$1
if [[ -z "${PXPSD_WILD:-}" || ! -f "$PXPSD_WILD/manifest.json" ]]; then
    echo "PXPSD_WILD not set: skipped"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_wild_reading.py" "$pxpsd" "$PXPSD_WILD" "$work"
