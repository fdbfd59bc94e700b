#!/usr/bin/env bash
# Configures and builds one of the presets: release (default), debug-asan
# (Debug with AddressSanitizer and UndefinedBehaviorSanitizer) or bench.
# Further arguments go to `cmake --build` (for example --target pxpsd_cli).
# PXPSD_JOBS sets the parallel jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
cmake --preset "$preset"
cmake --build --preset "$preset" -j "${PXPSD_JOBS:-2}" "$@"
