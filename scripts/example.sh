#!/bin/sh
# Builds NALO and runs it on a fresh copy of the example setup in examples/,
# then shows what happened: the console, the log and every message in the areas.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DNALO_TESTS=OFF -DNALO_WERROR="${NALO_WERROR:-OFF}" >/dev/null
# The build's output is shown only when it fails.
if ! out=$(cmake --build build 2>&1); then
    echo "$out"
    exit 1
fi
rm -rf example-run && cp -r examples example-run
cd example-run
./setup.sh ../build/tools/naloseed
echo "--- nalo -lnalo.log"
set +e
../build/scanner/nalo -lnalo.log
code=$?
set -e
echo "--- exit code: $code"
echo "--- nalo.log:"
cat nalo.log 2>/dev/null || true
if [ -f twits.lst ]; then
    echo "--- twits.lst:"
    cat twits.lst
fi
echo "--- the message areas after the run:"
for area in mail/*; do
    case "$area" in
        *.sqd) ../build/tools/nalolist "${area%.sqd}" ;;
        *.jhr) ../build/tools/nalolist "${area%.jhr}" ;;
        *.sqi | *.sql | *.jdt | *.jdx | *.jlr | *.nlr) ;;
        *) [ -d "$area" ] && ../build/tools/nalolist "$area" ;;
    esac
done
