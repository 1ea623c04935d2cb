#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Ways a daemon takes the library in, besides the installed shared one
# (50-consumer.sh): the static library, installed, links and runs a consumer
# that needs no shared library of ours; add_subdirectory() in a daemon's own
# project builds just the library, no test, example, header or package file
# of ours, shared (the daemon, installed, finds and runs with it) or static
# with BUILD_SHARED_LIBS=OFF; and an Android configure with a static C++
# runtime for the shared library is refused.
set -euo pipefail
root="$(pwd)"
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "-- static library"
build=build/static
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARVEX_WERROR=ON \
  -DTARVEX_STATIC=ON
cmake --build "$build" --target tarvex --parallel "$jobs"
cmake --install "$build" --prefix "$work/static"
[ -f "$work/static/lib/libtarvex.a" ] || { echo "libtarvex.a not installed"; exit 1; }
[ -f "$work/static/lib/libtarvex_log.a" ] || { echo "libtarvex_log.a not installed"; exit 1; }
if ls "$work"/static/lib/*.so* >/dev/null 2>&1; then
  echo "a static build installed a shared library:"; ls "$work"/static/lib/*.so*; exit 1
fi
cp -r tests/consumer "$work/consumer-src"
cmake -S "$work/consumer-src" -B "$work/consumer-static" -DCMAKE_PREFIX_PATH="$work/static"
cmake --build "$work/consumer-static"
# (Whole outputs into variables: grep -q on a pipe would end the producer
# early and fail the step under pipefail.)
needed="$(objdump -p "$work/consumer-static/tarvex_consumer")"
if grep -q 'NEEDED *libtarvex' <<<"$needed"; then
  echo "the consumer of the static library needs a shared library of ours"; exit 1
fi
symbols="$(nm -C "$work/consumer-static/tarvex_consumer")"
grep -q ' T Multiplexer::run()' <<<"$symbols" ||
  { echo "the library's code is not in the consumer"; exit 1; }
"$work/consumer-static/tarvex_consumer"

# The consumer built from the static library's tarvex.pc as well.
PKG_CONFIG_PATH="$work/static/lib/pkgconfig" pkg-config --print-errors --exists tarvex
# shellcheck disable=SC2046  # the flags are meant to split into words
c++ -std=c++17 -Wall -Wextra -Werror tests/consumer/main.cpp -o "$work/consumer-static-pc" \
  $(PKG_CONFIG_PATH="$work/static/lib/pkgconfig" pkg-config --cflags --libs tarvex)
"$work/consumer-static-pc"

# A daemon's project that takes the library with add_subdirectory and
# installs itself (with a run path to its own lib/, as a daemon installed
# outside the loader's paths needs); $1 are its configure options.
outer_daemon() {
  local outer="$1"
  shift
  mkdir -p "$outer"
  cp tests/consumer/main.cpp "$outer/main.cpp"
  cat > "$outer/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.22)
project(outer_daemon LANGUAGES CXX)
include(CTest)  # the daemon's own tests are on: ours must stay off all the same
include(GNUInstallDirs)
set(CMAKE_INSTALL_RPATH "\\\$ORIGIN/../\${CMAKE_INSTALL_LIBDIR}")
add_subdirectory("$root" tarvex)
add_executable(outer_daemon main.cpp)
target_link_libraries(outer_daemon PRIVATE tarvex::tarvex)
install(TARGETS outer_daemon)
EOT
  cmake -S "$outer" -B "$outer/build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$outer/build" --parallel "$jobs" >/dev/null
  "$outer/build/outer_daemon"
  local targets ours listed
  targets="$(cmake --build "$outer/build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')"
  ours="$(echo "$targets" | grep -E '_test$|^example_|^serial_bridge$|^log_interposition$|^tarvex_test_support$|^gtest' || true)"
  [ -z "$ours" ] || { echo "add_subdirectory built targets of ours beyond the library:"; echo "$ours"; exit 1; }
  grep -qx tarvex <<<"$targets" || { echo "no tarvex target"; exit 1; }
  listed="$(ctest --test-dir "$outer/build" -N)"
  grep -q 'Total Tests: 0' <<<"$listed" ||
    { echo "add_subdirectory registered tests of ours"; ctest --test-dir "$outer/build" -N; exit 1; }
  cmake --install "$outer/build" --prefix "$outer/prefix" >/dev/null
  # The installed daemon starts from its prefix, with nothing of the build.
  (cd / && env -u LD_LIBRARY_PATH "$outer/prefix/bin/outer_daemon")
}

echo "-- add_subdirectory in a daemon's project: shared"
outer="$work/outer"
outer_daemon "$outer"
installed="$(cd "$outer/prefix" && find . -path ./bin -prune -o \( -type f -o -type l \) -print | sort)"
want="$(printf '%s\n' ./lib/libtarvex.so.0 "./lib/libtarvex.so.$(sed -n 's/^project(tarvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  ./lib/libtarvex_log.so.0 "./lib/libtarvex_log.so.$(sed -n 's/^project(tarvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" | sort)"
[ "$installed" = "$want" ] ||
  { echo "add_subdirectory installed other than the shared libraries:"; echo "$installed"; exit 1; }
echo "add_subdirectory, shared: the library and the daemon, which runs installed"

echo "-- add_subdirectory in a daemon's project: BUILD_SHARED_LIBS=OFF"
outer="$work/outer-static"
outer_daemon "$outer" -DBUILD_SHARED_LIBS=OFF
needed="$(readelf -d "$outer/prefix/bin/outer_daemon")"
if grep -q 'NEEDED.*libtarvex' <<<"$needed"; then echo "the static daemon needs a shared library of ours"; exit 1; fi
installed="$(cd "$outer/prefix" && find . -path ./bin -prune -o \( -type f -o -type l \) -print)"
[ -z "$installed" ] || { echo "add_subdirectory, static, installed files of ours:"; echo "$installed"; exit 1; }
echo "add_subdirectory, static: the daemon only"

echo "-- an Android build with a static C++ runtime for the shared library"
set +e
refused="$(cmake -S . -B "$work/android-static-stl" -DANDROID=ON -DANDROID_STL=c++_static \
  -DBUILD_TESTING=OFF 2>&1)"
status=$?
set -e
[ "$status" -ne 0 ] && grep -q 'needs -DANDROID_STL=c++_shared' <<<"$refused" ||
  { echo "the configure did not refuse c++_static:"; echo "$refused" | tail -20; exit 1; }
echo "refused: $(grep -o "libtarvex.so needs -DANDROID_STL=c++_shared (not 'c++_static')" <<<"$refused")"
