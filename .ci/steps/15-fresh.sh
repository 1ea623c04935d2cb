#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's two commands as on a fresh machine, which has cmake, g++, make
# and the googletest sources but no GoogleTest package: in a fresh clone, with
# the system's package hidden from CMake, the dev suite must compile
# GoogleTest and GoogleMock from /usr/src/googletest and pass, and the demo
# must pass.
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

git clone -q "$(pwd)" "$work/src"
cd "$work/src"

# GoogleMock comes from the same package lookup: hiding GTest hides both.
cmake --preset dev -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON | tee "$work/configure.log"
grep -q '^-- GoogleTest: compiled from /usr/src/googletest$' "$work/configure.log" ||
  { echo "the configure did not take GoogleTest from its sources"; exit 1; }
cmake --build --preset dev --parallel "$jobs"
# No header or library of the system's package went into a test program (the
# compiler's dependency files list every header it read).
if grep -rlE '/usr/include/(gtest|gmock)/|/usr/lib/[^ ]*/lib(gtest|gmock)' build/dev/tests \
     --include='*.d' --include=link.txt; then
  echo "the files above used the system's GoogleTest package"; exit 1
fi
ctest --preset dev

examples/serial_bridge/run.sh
