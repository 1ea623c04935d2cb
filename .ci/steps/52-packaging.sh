#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Two ways a daemon takes the library in, besides the installed shared one
# (50-consumer.sh): the static library, installed, links and runs a consumer;
# and add_subdirectory() in a daemon's own project builds just the library,
# no test, example or install rule of ours.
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
if ls "$work"/static/lib/libtarvex.so* >/dev/null 2>&1; then
  echo "a static build installed libtarvex.so"; exit 1
fi
cp -r tests/consumer "$work/consumer-src"
cmake -S "$work/consumer-src" -B "$work/consumer-static" -DCMAKE_PREFIX_PATH="$work/static"
cmake --build "$work/consumer-static"
# (Whole outputs into variables: grep -q on a pipe would end the producer
# early and fail the step under pipefail.)
needed="$(objdump -p "$work/consumer-static/tarvex_consumer")"
if grep -q 'NEEDED *libtarvex\.so' <<<"$needed"; then
  echo "the consumer of the static library needs libtarvex.so"; exit 1
fi
symbols="$(nm -C "$work/consumer-static/tarvex_consumer")"
grep -q ' T Multiplexer::run()' <<<"$symbols" ||
  { echo "the library's code is not in the consumer"; exit 1; }
"$work/consumer-static/tarvex_consumer"

echo "-- add_subdirectory in a daemon's project"
outer="$work/outer"
mkdir -p "$outer"
cp tests/consumer/main.cpp "$outer/main.cpp"
cat > "$outer/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.22)
project(outer_daemon LANGUAGES CXX)
include(CTest)  # the daemon's own tests are on: ours must stay off all the same
add_subdirectory("$root" tarvex)
add_executable(outer_daemon main.cpp)
target_link_libraries(outer_daemon PRIVATE tarvex::tarvex)
install(TARGETS outer_daemon)
EOT
cmake -S "$outer" -B "$outer/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$outer/build" --parallel "$jobs"
"$outer/build/outer_daemon"
targets="$(cmake --build "$outer/build" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')"
ours="$(echo "$targets" | grep -E '_test$|^example_|^serial_bridge$|^log_interposition$|^tarvex_test_support$|^gtest' || true)"
[ -z "$ours" ] || { echo "add_subdirectory built targets of ours beyond the library:"; echo "$ours"; exit 1; }
grep -qx tarvex <<<"$targets" || { echo "no tarvex target"; exit 1; }
listed="$(ctest --test-dir "$outer/build" -N)"
grep -q 'Total Tests: 0' <<<"$listed" ||
  { echo "add_subdirectory registered tests of ours"; ctest --test-dir "$outer/build" -N; exit 1; }
cmake --install "$outer/build" --prefix "$work/outer-prefix" >/dev/null
installed="$(find "$work/outer-prefix" -name 'tarvex*' -o -name 'libtarvex*')"
if [ -n "$installed" ]; then
  echo "add_subdirectory installed files of ours"; find "$work/outer-prefix"; exit 1
fi
echo "add_subdirectory: the library and the daemon only"
