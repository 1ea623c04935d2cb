#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library and its suite built as the platform's build compiles a module,
# as far as this host allows: Debian's clang 16 with libc++ and lld, first the
# flags the platform adds to every module of a 64-bit ARM device build
# (.ci/platform/soong-arm64-flags.txt, less the architecture ones on this
# host), then the module's own flags read from Android.bp (libtarvex for the
# library's objects, libtarvex_test for the tests and GoogleTest); linked by
# lld with the platform's linker flags (-z now, --fatal-warnings, ...) and the
# version script. Then the suite runs.
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
build=build/platform
soong=.ci/platform/soong-arm64-flags.txt
cxx="${PLATFORM_CXX:-clang++-16}"
cc="${PLATFORM_CC:-clang-16}"

# One section of the flags file, one flag a line.
section() { sed -n "/^\[$1\]/,/^\[/p" "$soong" | grep -v -e '^\[' -e '^#' -e '^$' || true; }
# Architecture flags name the device's CPU; this build is for the host.
host_only() { grep -v -e '^-march=' -e '^-mcpu=' -e '^-mtune=' || true; }
module() { python3 scripts/bp_flags.py Android.bp "$1" "$2"; }
# A CMake list (;-separated) of the lines read.
cmake_list() { paste -sd';' -; }

platform_c="$(section cflags | host_only | tr '\n' ' ')"
platform_cpp="$(section cppflags | tr '\n' ' ')"
platform_ld="$(section ldflags | tr '\n' ' ')"
[ -n "$platform_c" ] && [ -n "$platform_ld" ] || { echo "no flags read from $soong"; exit 1; }
grep -q -- '-fno-exceptions' <<<"$platform_c" || { echo "$soong lost -fno-exceptions"; exit 1; }
cpp_std="$(module libtarvex cpp_std)"
lib_flags="$({ module libtarvex cflags; module libtarvex cppflags; echo "-std=${cpp_std:-gnu++17}"; } | cmake_list)"
test_flags="$({ module libtarvex_test cflags; module libtarvex_test cppflags; } | cmake_list)"
lib_ldflags="$(module libtarvex ldflags | tr '\n' ' ')"
echo "-- platform: $platform_c $platform_cpp"
echo "-- platform link: $platform_ld"
echo "-- libtarvex: $lib_flags $lib_ldflags"
echo "-- libtarvex_test: $test_flags"

# GoogleTest from its sources: the system's package is built for libstdc++.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++ $platform_c $platform_cpp" \
  -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++ $platform_ld $lib_ldflags" \
  -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++ $platform_ld" \
  -DTARVEX_LIBRARY_FLAGS="$lib_flags" -DTARVEX_TEST_FLAGS="$test_flags" -DCMAKE_NM="$(command -v nm)" >/dev/null
cmake --build "$build" --parallel "$jobs"

lib="$build/libtarvex.so"
readelf -p .comment "$lib" | grep -q 'clang version 16' || { echo "$lib was not built by clang 16"; exit 1; }
readelf -p .comment "$lib" | grep -q 'Linker: .*LLD' || { echo "$lib was not linked by lld"; exit 1; }
deps="$(readelf -d "$lib")"
grep -q 'NEEDED.*libc++' <<<"$deps" || { echo "$lib does not use libc++"; exit 1; }
if grep -q 'NEEDED.*libstdc++' <<<"$deps"; then echo "$lib links libstdc++"; exit 1; fi
grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$deps" || { echo "$lib is not linked with -z now"; exit 1; }

ctest --test-dir "$build" --parallel "$jobs" --output-on-failure
