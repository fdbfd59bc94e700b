#!/usr/bin/env bash
# The Debian packages that only the benchmarks need (the stb_image header for
# the C peer, and the peers themselves), installed by the project's installer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../scripts/deps.sh" libstb-dev imagemagick python3-pil python3-psd-tools python3-numpy time gcc libgs-common
