#!/bin/sh
# Builds NALO with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh --tests
cmake -S . -B build-test -G Ninja -DNALO_SANITIZE=ON -DNALO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-test
cd build-test && ctest --output-on-failure -j2
