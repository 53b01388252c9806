#!/bin/sh
# Builds NALO and runs it on a fresh copy of the example setup in examples/.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DNALO_TESTS=OFF >/dev/null
cmake --build build
rm -rf example-run && cp -r examples example-run
cd example-run
./setup.sh ../build/tools/naloseed
set +e
../build/scanner/nalo -lnalo.log
code=$?
set -e
echo "--- exit code: $code"
echo "--- nalo.log:"
cat nalo.log 2>/dev/null || true
