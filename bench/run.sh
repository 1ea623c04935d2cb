#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the side-by-side benchmark in Release, runs it and writes the results:
# bench/results/results.json (raw output), table.md, chain.png and machine.md,
# and puts table, plot and machine into bench/README.md.
#
#   bench/run.sh                      # paired rounds, at least 3 s per workload and size
#   MIN_TIME=0.5 bench/run.sh         # quicker, noisier
#   bench/run.sh --benchmark_filter=chain   # extra arguments go to the program
#   PIN_CPU=none bench/run.sh         # do not pin the run to one CPU
#
# Missing Debian packages are installed first (apt-get, as root or via sudo).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build/bench-release}"
out="${OUT_DIR:-$here/results}"
reps="${REPS:-1}"
min_time="${MIN_TIME:-3}"

need=()
for pkg in cmake g++ make pkg-config libbenchmark-dev libevent-dev libuv1-dev python3-matplotlib; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  echo "== installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

mkdir -p "$out"
# One CPU for the whole run (the last one unless PIN_CPU says otherwise, or
# PIN_CPU=none): the engines run single-threaded, and a thread that migrates
# between CPUs adds noise to every figure.
pin="${PIN_CPU-$(($(nproc) - 1))}"
prefix=()
if [ "$pin" != "none" ] && command -v taskset >/dev/null; then
  prefix=(taskset -c "$pin")
fi
# The paired benchmarks run every engine once per round, in a shuffled order,
# so that all engines meet the same state of the machine; the table is made
# from their per-round medians.
cmd=("${prefix[@]}" "$build/tarvex_bench" "--benchmark_filter=^paired/|^chain/(tarvex|libevent-epoll|libuv|looper)/N:8000/"
  "--benchmark_repetitions=$reps" "--benchmark_report_aggregates_only=$([ "$reps" -gt 1 ] && echo true || echo false)"
  "--benchmark_min_time=$min_time" "--benchmark_out=$out/results.json" "--benchmark_out_format=json" "$@")
echo "== ${cmd[*]}"
"${cmd[@]}"

/usr/bin/python3 "$here/report.py" "$out/results.json" --table "$out/table.md" --plot "$out/chain.png"

{
  echo "- command: \`bench/run.sh${*:+ $*}\` (REPS=$reps, MIN_TIME=$min_time, pinned to CPU $pin), run $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- program line: \`${cmd[*]}\`"
  echo "- CPU: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs online"
  lscpu | grep -E '^(Architecture|CPU\(s\)|Thread\(s\) per core|Hypervisor vendor|L1d cache|L2 cache|L3 cache):' |
    sed 's/  */ /g; s/^/  - /'
  echo "- load average at the end of the run: $(cut -d' ' -f1-3 /proc/loadavg) (other work may share the machine)"
  echo "- kernel: $(uname -srm)"
  echo "- compiler: $(c++ --version | head -1)"
  echo "- peers: libevent $(pkg-config --modversion libevent_core), libuv $(pkg-config --modversion libuv)," \
    "Google Benchmark $(dpkg-query -W -f='${Version}' libbenchmark-dev)," \
    "Android Looper (android-libutils-dev) $(dpkg-query -W -f='${Version}' android-libutils-dev 2>/dev/null || echo 'not installed')"
} >"$out/machine.md"

# Splice the results into the README between its markers.
/usr/bin/python3 - "$here/README.md" "$out/table.md" "$out/machine.md" <<'PY'
import sys
readme, table, machine = sys.argv[1:4]
text = open(readme).read()
def splice(text, tag, body):
    begin, end = "<!-- %s:begin -->" % tag, "<!-- %s:end -->" % tag
    a, b = text.index(begin) + len(begin), text.index(end)
    return text[:a] + "\n" + body.strip() + "\n" + text[b:]
text = splice(text, "machine", open(machine).read())
text = splice(text, "table", open(table).read())
open(readme, "w").write(text)
PY
echo "== wrote $out/table.md, $out/chain.png and bench/README.md"
