#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the loop's figures and its slow-callback watch cost: the tarvex chain
# and ping-pong workloads of tarvex_bench, built from this tree (watch off and
# watch on at 100 ms) and from a baseline revision without them (BASE,
# default the first parent of the commit that added them), run in turns
# (base, off, on, base, off, on...) pinned to one CPU so that a load that
# comes and goes falls on all three alike. Writes bench/results/watch.md with
# the median of each figure per build and the ratios to the baseline.
#
#   bench/watch.sh                 # ROUNDS=5 turns, MIN_TIME=0.5 s per benchmark
#   BASE=main ROUNDS=9 bench/watch.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
rounds="${ROUNDS:-5}"
min_time="${MIN_TIME:-0.5}"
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

python3 - "$work" "$rounds" "$out" "$base_rev" "$head_rev" "$pin" <<'PY'
import json, statistics, sys, os, datetime
work, rounds, out, base_rev, head_rev, pin = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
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
lines = [
    "# Cost of the loop's figures and of the slow-callback watch",
    "",
    f"`bench/watch.sh`, {rounds} turns of base / off / on, min time {os.environ.get('MIN_TIME', '0.5')} s,"
    f" pinned to CPU {pin}, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC."
    f" base: {base_rev} (no figures, no watch); off and on: {head_rev} (figures kept; watch off, or on at 100 ms)."
    " Medians of the turns; a ratio is the build's figure over base's, for"
    " chain in time (above 1 is slower), for ping-pong in throughput (below 1 is slower).",
    "",
    "| benchmark | unit | base | off | on | off/base | on/base | on/off |",
    "|---|---|---:|---:|---:|---:|---:|---:|",
]
for n in names:
    m = {l: statistics.median(figures[(n, l)]) for l in ("base", "off", "on") if (n, l) in figures}
    if len(m) < 3:
        continue
    lines.append(f"| {n} | {units[n]} | {m['base']:.3f} | {m['off']:.3f} | {m['on']:.3f} | "
                 f"{m['off']/m['base']:.3f} | {m['on']/m['base']:.3f} | {m['on']/m['off']:.3f} |")
with open(out, "w") as f:
    f.write("\n".join(lines) + "\n")
print("\n".join(lines))
PY
