#!/usr/bin/env bash
# SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files and keep OUT.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "$0")/cli_interrupt_check.py" "$1" "$work"
