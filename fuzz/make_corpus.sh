#!/bin/sh
# Makes the seed corpora of the fuzz targets from the example setup:
#   fuzz/make_corpus.sh BUILD_DIR OUT_DIR
# BUILD_DIR is a build with -DNALO_FUZZ=ON (it holds naloseed and
# make_seeds); OUT_DIR receives one directory of seeds per target.
set -e
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# The example areas, written by naloseed as scripts/example.sh does.
cp -r "$src/examples/." "$work/"
(cd "$work" && ./setup.sh "$build/tools/naloseed")
"$build/fuzz/make_seeds" "$work" "$out"
