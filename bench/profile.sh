#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Counts the user-space instructions that each engine spends per unit of work
# (event, round trip, create+delete, line), with callgrind: exact and free of
# the timing noise that system calls bring. Kernel work is not counted; it is
# the same system calls for every poll engine. The program's start-up is
# measured once with no benchmark selected and subtracted; each benchmark's own
# set-up (socket pairs, registrations) stays in and is spread over its units.
#
#   bench/profile.sh [build-dir]      # default build/bench-release
#
# Prints a Markdown table. Needs valgrind.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build/bench-release}"
bin="$build/tarvex_bench"
[ -x "$bin" ] || { echo "build the benchmark first (bench/run.sh or cmake -S bench)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

instructions() {  # filter iterations -> total Ir of one run
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$bin" --iterations="$2" \
    --benchmark_filter="$1" >/dev/null 2>&1 || true
  sed -n 's/^summary: *//p; s/^totals: *//p' "$tmp/out" | head -1
}

base="$(instructions '^none$' 1)"
# workload pattern (with %s for the engine), iterations, units per iteration, unit
cases=(
  "^chain/%s/N:8/A:1/|5|2001|event"
  "^chain/%s/N:8/A:8/|5|2008|event"
  "^chain/%s/N:128/A:100/|5|2100|event"
  "^chain/%s/N:1000/A:1/|2|2001|event"
  "^pingpong/%s/pairs:1/|20|200|round trip"
  "^pingpong/%s/pairs:8/|5|1600|round trip"
  "^timer_churn/%s/K:8/|20|1000|create+delete"
  "^timer_churn/%s/K:64/|20|1000|create+delete"
  "^lines/%s/len:16/|20|8192|line"
  "^lines/%s/len:80/|50|1638|line"
  "^lines/%s/len:1024/|200|128|line"
)
echo "| workload | unit | tarvex | libevent-poll | libuv | raw | tarvex / raw |"
echo "|---|---|---:|---:|---:|---:|---:|"
for c in "${cases[@]}"; do
  IFS='|' read -r pattern iters units unit <<<"$c"
  row=()
  for engine in tarvex libevent-poll libuv raw; do
    # shellcheck disable=SC2059
    total="$(instructions "$(printf "$pattern" "$engine")" "$iters")"
    row+=("$(( (total - base) / (iters * units) ))")
  done
  name="$(printf "$pattern" "" | sed 's/^\^//; s#//#/#; s#/$##')"
  ratio="$(awk -v a="${row[0]}" -v b="${row[3]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  echo "| $name | $unit | ${row[0]} | ${row[1]} | ${row[2]} | ${row[3]} | $ratio |"
done
