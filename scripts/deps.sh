#!/bin/sh
# Installs the build tools NALO needs when they are missing (Debian, as root).
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
if [ "${1:-}" = "--tests" ]; then
    [ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev googletest"
fi
[ -z "$need" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
echo "Installing:$need"
$SUDO apt-get update -qq && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
