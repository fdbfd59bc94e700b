#!/usr/bin/env bash
# Installs what is missing, builds the release preset, writes a sample PSD
# and runs the command on it: `pxpsd info` and `pxpsd load` to PNG.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

./scripts/deps.sh
# The command and the libraries it loads; the tests are test.sh's business.
./scripts/build.sh release --target pxpsd_cli

out=build/sample
mkdir -p "$out"
/usr/bin/python3 scripts/make_sample.py "$out/sample.psd" --layers
pxpsd=build/release/bin/pxpsd
echo "== pxpsd info $out/sample.psd"
"$pxpsd" info "$out/sample.psd"
echo "== pxpsd load $out/sample.psd $out/sample.png"
"$pxpsd" load "$out/sample.psd" "$out/sample.png"
ls -l "$out/sample.png"
echo "== pxpsd layers $out/sample.psd $out/layers"
"$pxpsd" layers "$out/sample.psd" "$out/layers"
ls -l "$out/layers"
