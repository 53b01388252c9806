#!/bin/sh
# Installs the build tools NALO needs when they are missing (Debian, as root).
#   --tests  also GoogleTest, pkg-config
#   --fuzz   also clang and its libFuzzer runtime
install() {
    [ -z "$1" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=sudo
    else
        SUDO=
    fi
    echo "Installing:$1"
    $SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $1
}

need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
if [ "${1:-}" = "--tests" ]; then
    [ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev googletest"
    # The install test builds a program against the library with it; the C
    # checks need a C compiler and nm.
    command -v pkg-config >/dev/null 2>&1 || need="$need pkgconf"
    command -v cc >/dev/null 2>&1 || need="$need gcc"
    command -v nm >/dev/null 2>&1 || need="$need binutils"
fi
if [ "${1:-}" = "--fuzz" ]; then
    command -v clang++ >/dev/null 2>&1 || need="$need clang"
fi
install "$need" || exit 1

if [ "${1:-}" = "--fuzz" ]; then
    # libFuzzer comes in the compiler-rt package of clang's version, which
    # the clang package only recommends.
    fuzzer="$(clang -print-resource-dir)/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
    if [ ! -f "$fuzzer" ]; then
        install "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev" || exit 1
    fi
fi
exit 0
