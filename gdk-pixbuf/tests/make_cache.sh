#!/usr/bin/env bash
# Writes a loaders.cache that holds the built loader, as gdk-pixbuf's own
# tool makes it: usage make_cache.sh QUERY_LOADERS LOADER CACHE
set -euo pipefail
"$1" "$2" >"$3.part"
grep -q '"pxpsd"' "$3.part" || { echo "the loader did not register" >&2; exit 1; }
mv "$3.part" "$3"
