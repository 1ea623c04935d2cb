#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every program of the dev test suite once under valgrind memcheck, with all
# its tests in one process, VALGRIND_JOBS programs at a time. A memory error,
# a definite or indirect leak, or a failing test fails the step; the logs are
# left in build/dev/valgrind/.
set -euo pipefail
build="$(pwd)/build/dev"
jobs="${VALGRIND_JOBS:-${JOBS:-$(nproc)}}"
logs="$build/valgrind"

cmake --preset dev >/dev/null
cmake --build "$build" --parallel "$jobs" >/dev/null
rm -rf "$logs" && mkdir -p "$logs"

# Each program as ctest runs it, less the per-test filter; commands outside the
# build (cmake scripts) are not ours to check.
ctest --test-dir "$build" -N -V | sed -nE 's/^[0-9]+: Test command: //p' |
  sed -E 's/ "--gtest_[^"]*"//g' | grep "^$build/" | sort -u >"$logs/programs"
[ -s "$logs/programs" ] || { echo "no test programs in $build"; exit 1; }

memcheck() {
  local name
  name="$(basename "$1")"
  # A program that hangs under valgrind fails the step in bounded time
  # (a whole program takes a minute or two here) instead of holding it.
  if (cd "$(dirname "$1")" && timeout --kill-after=10 900 valgrind --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
        --child-silent-after-fork=yes --num-callers=30 --log-file="$logs/$name.vg" \
        "$@" >"$logs/$name.out" 2>&1); then
    echo "clean: $name"
  else
    echo "FAILED: $name (exit $?)"
    grep -E '^==[0-9]+== ' "$logs/$name.vg" | head -60
    tail -20 "$logs/$name.out"
    return 1
  fi
}
export -f memcheck
export logs

# xargs takes each line as one command with its quoted arguments.
xargs -P "$jobs" -L 1 bash -c 'memcheck "$@"' _ <"$logs/programs"
echo "== valgrind: $(wc -l <"$logs/programs") programs clean"
