#!/usr/bin/env bash
# --progress under a pseudo-terminal (fitted, ends at 100%) and redirected (silent).
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_progress_check.py" "$1" "$work"
