#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library against Debian's build of the platform's liblog
# (android-liblog-dev, see .ci/packages/soong.txt) in place of the host
# stand-in: the suite, whose log captures go through liblog's logger function,
# and the demo's scripted session.
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
build=build/liblog

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARVEX_WERROR=ON -DTARVEX_SYSTEM_LIBLOG=ON
cmake --build "$build" --parallel "$jobs"

# The library must really load Debian's liblog, and no stand-in be built.
loaded="$(ldd "$build/libtarvex.so")"
grep -q 'liblog.so.0 => /usr/lib/.*/android/liblog.so.0' <<<"$loaded" ||
  { echo "libtarvex.so does not load the system's liblog"; ldd "$build/libtarvex.so"; exit 1; }
if ls "$build"/libtarvex_log.so* >/dev/null 2>&1; then
  echo "the host stand-in was built although the system's liblog was asked for"; exit 1
fi

ctest --test-dir "$build" --parallel "$jobs"
# The suite above includes the demo (label demo); make sure it was there.
listed="$(ctest --test-dir "$build" -N -L demo)"
grep -q 'Total Tests: 1' <<<"$listed" ||
  { echo "the demo is not part of the liblog build's tests"; exit 1; }
