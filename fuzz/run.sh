#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time, starting from
# the committed seeds in fuzz/corpus/<target>/. Fails when any target finds a
# fault (a crash, a sanitizer report or a model mismatch); the input that did
# it is kept in the build directory.
#
#   fuzz/run.sh                              # every target, 30 s each
#   FUZZ_SECONDS=14400 fuzz/run.sh           # four hours each
#   FUZZ_TARGETS="fuzz_hex fuzz_multiplexer" FUZZ_SECONDS=600 fuzz/run.sh
#   FUZZ_PARALLEL=2 fuzz/run.sh              # two targets at a time
#
# The corpus that grows during a run is kept in $FUZZ_BUILD_DIR/corpus/ and
# reused by the next run, so long sessions can be split into several.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${FUZZ_SECONDS:-30}"
BUILD="${FUZZ_BUILD_DIR:-build/fuzz}"
PARALLEL="${FUZZ_PARALLEL:-1}"
CXX="${FUZZ_CXX:-clang++-14}"
ALL_TARGETS="fuzz_text_scan fuzz_hex fuzz_timer_manager fuzz_multiplexer fuzz_message_line_handler
  fuzz_device_file_handler fuzz_transaction fuzz_output_queue fuzz_device_line_handler"
TARGETS="${FUZZ_TARGETS:-$ALL_TARGETS}"

cmake -S fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

run_one() {
  local t="$1"
  local work="$BUILD/corpus/$t"
  mkdir -p "$work" "$BUILD/artifacts/$t"
  # -jobs/-workers are not used: one process per target keeps the figures
  # (executions, coverage) those of a single run.
  "$BUILD/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t/" \
    "$work" "fuzz/corpus/$t" >"$BUILD/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in $TARGETS; do
  run_one "$t" &
  pids+=("$!")
  names+=("$t")
  if [ "${#pids[@]}" -ge "$PARALLEL" ]; then
    wait "${pids[0]}" || { echo "== ${names[0]}: FAULT FOUND, see $BUILD/${names[0]}.log"; status=1; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "== ${names[$i]}: FAULT FOUND, see $BUILD/${names[$i]}.log"; status=1; }
done

# One line per target: executions, edges covered, features, corpus size.
summary="$BUILD/summary.txt"
printf '%-28s %12s %8s %8s %8s %10s\n' target executions seconds cov ft corpus >"$summary"
for t in $TARGETS; do
  log="$BUILD/$t.log"
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  secs=$(grep -oE 'Done [0-9]+ runs in [0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')
  last=$(grep -E '#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(echo "$last" | grep -oE 'cov: [0-9]+' | grep -oE '[0-9]+' || echo '?')
  ft=$(echo "$last" | grep -oE 'ft: [0-9]+' | grep -oE '[0-9]+' || echo '?')
  corpus=$(find "$BUILD/corpus/$t" -type f | wc -l)
  printf '%-28s %12s %8s %8s %8s %10s\n' "$t" "$execs" "$secs" "$cov" "$ft" "$corpus" >>"$summary"
  if grep -qE 'model mismatch|ERROR: (AddressSanitizer|libFuzzer)|runtime error' "$log"; then
    grep -E 'model mismatch|ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -5
    status=1
  fi
done
cat "$summary"
exit "$status"
