#!/bin/sh
# Installs a build into a scratch prefix and builds the C example against the
# installed library twice, as another program would: with pkg-config and with
# CMake's find_package(msgapi). Each program must run.
#   install_check.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS]
set -e
build=$1
src=$2
extra=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/usr" >/dev/null
libdir=$(dirname "$(find "$tmp/usr" -name 'libmsgapi.so' | head -n 1)")

# pkg-config
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists msgapi
cc -std=c99 -Wall -Wextra -pedantic -Werror $extra "$src/examples/c/msgapi_example.c" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs msgapi) \
    -Wl,-rpath,"$libdir" -o "$tmp/by-pkg-config"
(cd "$tmp" && ./by-pkg-config base1) | grep -q '^1: Example -> All'

# find_package
mkdir "$tmp/consumer"
cp "$src/examples/c/msgapi_example.c" "$tmp/consumer/"
cat >"$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(msgapi 1.02 REQUIRED)
add_executable(by-cmake msgapi_example.c)
target_link_libraries(by-cmake PRIVATE msgapi::msgapi)
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$tmp/usr" \
    -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$tmp/consumer/build" >/dev/null
(cd "$tmp" && ./consumer/build/by-cmake base2) | grep -q '^1: Example -> All'
echo "installed library used by pkg-config and by find_package"
