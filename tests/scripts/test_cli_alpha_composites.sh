#!/usr/bin/env bash
# Alpha composites of the corpus and the wild files against psd-tools'
# un-matted pictures (cli_alpha_check.py says how they are compared).
set -euo pipefail
pxpsd=$1
dirs=()
[[ -n "${PXPSD_CORPUS:-}" && -f "$PXPSD_CORPUS/manifest.json" ]] && dirs+=("$PXPSD_CORPUS")
[[ -n "${PXPSD_WILD:-}" && -f "$PXPSD_WILD/manifest.json" ]] && dirs+=("$PXPSD_WILD")
if [[ ${#dirs[@]} -eq 0 ]]; then
    echo "PXPSD_CORPUS and PXPSD_WILD not set: skipped"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_alpha_check.py" "$pxpsd" "$work" "${dirs[@]}"
