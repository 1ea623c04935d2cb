#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The dev build of the test suite under valgrind memcheck: every test program
# runs once under memcheck (all its tests in one process, which keeps the
# start-up cost of valgrind to one per program), several programs at a time.
# Any memory error or definite/indirect leak makes valgrind exit with 99 and
# fails the step.
#
#   VALGRIND_JOBS=4 bash .ci/steps/80-valgrind.sh
set -euo pipefail
build="${VALGRIND_BUILD_DIR:-build/dev}"
jobs="${VALGRIND_JOBS:-${JOBS:-$(nproc)}}"
logs="$build/valgrind"

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  cmake --preset dev
fi
[ -n "${VALGRIND_NO_BUILD:-}" ] || cmake --build "$build" --parallel "$jobs" >/dev/null

# Tests that cannot run under valgrind, as "program:gtest filter: reason". The
# filter is taken out of that program's run; everything else of it still runs.
excluded=(
)

rm -rf "$logs"
mkdir -p "$logs"
logs="$(cd "$logs" && pwd)"

# One line per program built here: working directory, then the command as
# ctest runs it without the per-test filter (disabled tests stay disabled).
# Tests that run a tool of the system (a cmake script) are not ours to check.
ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, sys
build = os.path.realpath(sys.argv[1])
seen = set()
for t in json.load(sys.stdin)["tests"]:
    cmd = [c for c in t.get("command", [])
           if not c.startswith(("--gtest_filter", "--gtest_also_run_disabled_tests"))]
    if not cmd or not os.path.realpath(cmd[0]).startswith(build + os.sep):
        continue
    wd = next((p["value"] for p in t.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    key = (wd, tuple(cmd))
    if key not in seen:
        seen.add(key)
        print("\t".join([wd] + cmd))
' "$build" >"$logs/programs.txt"

printf '%s\n' "${excluded[@]}" >"$logs/excluded.txt"

filter_for() {
  local prog neg="" e rest
  prog="$(basename "$1")"
  while IFS= read -r e; do
    [ -n "$e" ] && [ "${e%%:*}" = "$prog" ] || continue
    rest="${e#*:}"
    neg="${neg:+$neg:}${rest%%:*}"
  done <"$logs/excluded.txt"
  [ -n "$neg" ] && echo "--gtest_filter=-$neg"
  return 0
}

run_one() {
  local line="$1"
  IFS=$'\t' read -r -a parts <<<"$line"
  local wd="${parts[0]}"
  local cmd=("${parts[@]:1}")
  local name
  name="$(basename "${cmd[0]}")"
  local filter
  filter="$(filter_for "${cmd[0]}")"
  local t0=$SECONDS
  local rc=0
  (cd "$wd" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
     --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
     --num-callers=30 --child-silent-after-fork=yes --log-file="$logs/$name.vg.log" \
     "${cmd[@]}" ${filter:+"$filter"}) >"$logs/$name.out" 2>&1 || rc=$?
  local summary
  summary="$(grep -m1 -oE 'ERROR SUMMARY: [0-9]+ errors' "$logs/$name.vg.log" || echo 'no summary')"
  echo "$name: exit $rc, $summary, $((SECONDS - t0)) s"
  return "$rc"
}
export -f run_one filter_for
export logs

status=0
# xargs runs the programs $jobs at a time; each prints one result line.
tr '\n' '\0' <"$logs/programs.txt" |
  xargs -0 -P "$jobs" -I{} bash -c 'run_one "$1"' _ {} | tee "$logs/summary.txt" || status=1

if [ "$status" -ne 0 ] || grep -vqE ': exit 0, ERROR SUMMARY: 0 errors' "$logs/summary.txt"; then
  echo "== valgrind found problems:"
  grep -vE ': exit 0, ERROR SUMMARY: 0 errors' "$logs/summary.txt" || true
  for f in "$logs"/*.vg.log; do
    if ! grep -q 'ERROR SUMMARY: 0 errors' "$f"; then
      echo "---- $f"
      grep -E '^==[0-9]+== ' "$f" | head -60
    fi
  done
  exit 1
fi
echo "== valgrind: $(wc -l <"$logs/summary.txt") programs clean"
