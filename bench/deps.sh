#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks need (the stb_image
# header for the C peer, and the peers themselves); does nothing when they
# are all present.
set -euo pipefail

packages=(
    libstb-dev
    imagemagick python3-pil python3-psd-tools python3-numpy
    time gcc
)

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "bench deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
