#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the library into a scratch prefix, checks the installed layout, and
# builds and runs a small daemon outside the source tree against it, once with
# find_package(tarvex CONFIG) and once with pkg-config.
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
build=build/consumer
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARVEX_WERROR=ON
cmake --build "$build" --target tarvex --parallel "$jobs"
cmake --install "$build" --prefix "$prefix"

echo "-- installed files:"
(cd "$prefix" && find . -type f -o -type l | sort)
for f in lib/libtarvex.so lib/libtarvex.so.0 lib/libtarvex_log.so lib/libtarvex_log.so.0 \
         include/tarvex/tarvex.h include/tarvex/multiplexer.h \
         lib/cmake/tarvex/tarvexConfig.cmake lib/cmake/tarvex/tarvexConfigVersion.cmake \
         lib/cmake/tarvex/tarvexTargets.cmake lib/pkgconfig/tarvex.pc; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
if ls "$prefix"/include/tarvex/*_internal.h >/dev/null 2>&1; then
  echo "internal headers were installed"; exit 1
fi
soname="$(objdump -p "$prefix/lib/libtarvex.so" | awk '$1 == "SONAME" {print $2}')"
[ "$soname" = libtarvex.so.0 ] || { echo "unexpected SONAME: $soname"; exit 1; }

# The consumer's sources are copied out so nothing of this tree can leak in.
cp -r tests/consumer "$work/src"

echo "-- consumer with find_package"
cmake -S "$work/src" -B "$work/build-cmake" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/build-cmake"
"$work/build-cmake/tarvex_consumer"

echo "-- consumer with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkg-config --print-errors --exists tarvex
echo "pkg-config: $(pkg-config --cflags --libs tarvex)"
# shellcheck disable=SC2046  # the flags are meant to split into words
c++ -std=c++17 -Wall -Wextra -Werror "$work/src/main.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs tarvex) -Wl,-rpath,"$(pkg-config --variable=libdir tarvex)"
"$work/consumer-pc"
