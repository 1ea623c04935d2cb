#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the loop's figures and its slow-callback watch cost: the tarvex chain
# and ping-pong workloads of tarvex_bench, built from this tree (watch off and
# watch on at 100 ms) and from a baseline revision without them (BASE,
# default the first parent of the commit that added them), run in turns
# (base, off, on, base, off, on...) pinned to one CPU so that a load that
# comes and goes falls on all three alike. Writes bench/results/watch.md with
# the best and the median of each figure per build and the ratios to the
# baseline. On a shared machine the times move by more than the watch costs,
# so where valgrind is installed the same workloads are also counted in
# instructions per iteration (callgrind: the count of a long run less that of
# a short one, divided by the iterations between them), which no other load
# changes.
#
#   bench/watch.sh                 # ROUNDS=7 turns, MIN_TIME=0.3 s per benchmark
#   BASE=main ROUNDS=9 bench/watch.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
rounds="${ROUNDS:-7}"
min_time="${MIN_TIME:-0.3}"
pin="${PIN_CPU-$(($(nproc) - 1))}"
jobs="${JOBS:-6}"
work="${WORK_DIR:-$root/build/bench-watch}"
out="${OUT:-$here/results/watch.md}"
filter='^(chain|pingpong)/tarvex/'

if [ -z "${BASE:-}" ]; then
  added="$(git -C "$root" log --format=%H --diff-filter=A -- include/tarvex/loop_inspect.h | tail -n 1)"
  BASE="${added}^"
fi
base_rev="$(git -C "$root" rev-parse --short "$BASE")"
head_rev="$(git -C "$root" rev-parse --short HEAD)"

mkdir -p "$work"
rm -rf "$work/base-src"
mkdir -p "$work/base-src"
git -C "$root" archive "$BASE" | tar -C "$work/base-src" -xf -
cmake -S "$work/base-src/bench" -B "$work/base" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/base" -j"$jobs" --target tarvex_bench >/dev/null
cmake -S "$here" -B "$work/head" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/head" -j"$jobs" --target tarvex_bench >/dev/null

run() {  # build label extra-args...
  local build="$1" label="$2"
  shift 2
  local prefix=()
  [ "$pin" = none ] || prefix=(taskset -c "$pin")
  "${prefix[@]}" "$work/$build/tarvex_bench" --benchmark_filter="$filter" \
    --benchmark_min_time="$min_time" --benchmark_format=json "$@" >"$work/$label.$i.json"
}
for i in $(seq 1 "$rounds"); do
  echo "== turn $i of $rounds"
  run base base
  run head off
  run head on --slow-watch=100
done

# Instructions per iteration, where valgrind is at hand.
counted=()
if command -v valgrind >/dev/null; then
  for b in 'chain/tarvex/N:8/A:1' 'chain/tarvex/N:1000/A:100' 'pingpong/tarvex/pairs:1' \
    'pingpong/tarvex/pairs:8'; do
    for v in base:base off:head on:head; do
      label="${v%%:*}" build="${v##*:}"
      extra=()
      [ "$label" = on ] && extra=(--slow-watch=100)
      for n in 5 25; do
        c="$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/$build/tarvex_bench" \
          --benchmark_filter="^$b/" --iterations="$n" "${extra[@]}" 2>&1 >/dev/null |
          sed -n 's/.*Collected : \([0-9]*\).*/\1/p')"
        counted+=("$b $label $n $c")
      done
    done
  done
fi
printf '%s\n' "${counted[@]}" >"$work/instructions.txt"

# What one clock reading costs here: the watch makes two of the coarse
# monotonic clock per call, the figures two per pass; the full clock beside.
cat >"$work/clock_cost.cpp" <<'CPP'
#include <time.h>
#include <cstdio>
double cost(clockid_t id) {
  const int n = 10000000;
  timespec a, b, t;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < n; ++i) clock_gettime(id, &t);
  clock_gettime(CLOCK_MONOTONIC, &b);
  return ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / n;
}
int main() {
  timespec r = {};
  clock_getres(CLOCK_MONOTONIC_COARSE, &r);
  std::printf("%.1f %.1f %ld\n", cost(CLOCK_MONOTONIC_COARSE), cost(CLOCK_MONOTONIC),
              r.tv_nsec / 1000000);
}
CPP
c++ -O2 -o "$work/clock_cost" "$work/clock_cost.cpp"
if [ "$pin" = none ]; then "$work/clock_cost"; else taskset -c "$pin" "$work/clock_cost"; fi \
  >"$work/clock_ns.txt"

python3 - "$work" "$rounds" "$out" "$base_rev" "$head_rev" "$pin" "$min_time" <<'PY'
import json, statistics, sys, os, datetime
work, rounds, out, base_rev, head_rev, pin, min_time = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
figures = {}  # (name, label) -> [values]
units = {}
for label in ("base", "off", "on"):
    for i in range(1, rounds + 1):
        with open(os.path.join(work, f"{label}.{i}.json")) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            name = b["name"].split("/manual_time")[0]
            # ping-pong reports bytes per second (higher is better); chain
            # reports time per event (lower is better).
            if "bytes_per_second" in b:
                v, u = b["bytes_per_second"] / 1e6, "MB/s"
            else:
                v, u = b["real_time"], b["time_unit"] + "/iter"
            figures.setdefault((name, label), []).append(v)
            units[name] = u
names = sorted({n for n, _ in figures}, key=lambda n: (not n.startswith("chain"), n))
better_low = lambda n: n.startswith("chain")
def best(vals, n):
    return min(vals) if better_low(n) else max(vals)
lines = [
    "# Cost of the loop's figures and of the slow-callback watch",
    "",
    f"`bench/watch.sh`, {rounds} turns of base / off / on, min time {min_time} s,"
    f" pinned to CPU {pin}, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC."
    f" base: {base_rev} (no figures, no watch); off and on: {head_rev} (figures kept; watch off, or on at 100 ms)."
    " Best and median of the turns; a ratio is the build's figure over base's, for"
    " chain in time (above 1 is slower), for ping-pong in throughput (below 1 is slower).",
    "",
    "| benchmark | unit | base best | off best | on best | off/base | on/base | on/off | median off/base | median on/base |",
    "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
]
for n in names:
    if any((n, l) not in figures for l in ("base", "off", "on")):
        continue
    b = {l: best(figures[(n, l)], n) for l in ("base", "off", "on")}
    m = {l: statistics.median(figures[(n, l)]) for l in ("base", "off", "on")}
    lines.append(f"| {n} | {units[n]} | {b['base']:.3f} | {b['off']:.3f} | {b['on']:.3f} | "
                 f"{b['off']/b['base']:.3f} | {b['on']/b['base']:.3f} | {b['on']/b['off']:.3f} | "
                 f"{m['off']/m['base']:.3f} | {m['on']/m['base']:.3f} |")
counts = {}
with open(os.path.join(work, "instructions.txt")) as f:
    for row in f:
        parts = row.split()
        if len(parts) == 4 and parts[3].isdigit():
            counts[(parts[0], parts[1], int(parts[2]))] = int(parts[3])
with open(os.path.join(work, "clock_ns.txt")) as f:
    coarse_ns, full_ns, tick_ms = f.read().split()
lines += ["", f"One reading of `CLOCK_MONOTONIC_COARSE` (the figures' and the watch's clock, a step of"
          f" {tick_ms} ms here) costs {float(coarse_ns):.1f} ns on this machine, one of `CLOCK_MONOTONIC`"
          f" {float(full_ns):.1f} ns (10^7 readings in a row)."]
if counts:
    lines += [
        "",
        "Instructions per iteration, user space (callgrind: the clock readings' own"
        " instructions included; a chain iteration is 2000 writes and their reads plus"
        " the seeds, a ping-pong iteration 200 round trips per pair):",
        "",
        "| benchmark | base | off | on | off/base | on/base |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for n in sorted({k[0] for k in counts}, key=lambda n: (not n.startswith("chain"), n)):
        per = {}
        for l in ("base", "off", "on"):
            if (n, l, 5) in counts and (n, l, 25) in counts:
                per[l] = (counts[(n, l, 25)] - counts[(n, l, 5)]) / 20
        if len(per) == 3:
            lines.append(f"| {n} | {per['base']:.0f} | {per['off']:.0f} | {per['on']:.0f} | "
                         f"{per['off']/per['base']:.4f} | {per['on']/per['base']:.4f} |")
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
print("\n".join(lines))
PY
