#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Measures the line and branch coverage that the fuzz corpora reach in the
# library: builds the targets with source-based coverage, runs each once over
# its corpus (the grown one in $FUZZ_BUILD_DIR/corpus/ when there is one, and
# the committed seeds) and reports the library files each target is about.
#
#   fuzz/coverage.sh                      # after fuzz/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${FUZZ_BUILD_DIR:-build/fuzz}"
COV="${FUZZ_COVERAGE_DIR:-build/fuzz-coverage}"
CXX="${FUZZ_CXX:-clang++-14}"

cmake -S fuzz -B "$COV" -DCMAKE_CXX_COMPILER="$CXX" -DTARVEX_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$COV" -j "${JOBS:-$(nproc)}" >/dev/null

files_for() {
  case "$1" in
    fuzz_text_scan) echo util/text_scan.cpp ;;
    fuzz_hex) echo util/hex.cpp ;;
    fuzz_timer_manager) echo timer/timer_manager.cpp ;;
    fuzz_multiplexer) echo event/multiplexer.cpp timer/timer_manager.cpp ;;
    fuzz_message_line_handler) echo handlers/message_line_handler.cpp handlers/data_process_handler.cpp ;;
    fuzz_device_file_handler) echo handlers/device_file_handler.cpp ;;
  esac
}

for t in fuzz_text_scan fuzz_hex fuzz_timer_manager fuzz_multiplexer fuzz_message_line_handler \
  fuzz_device_file_handler; do
  dirs=("fuzz/corpus/$t")
  [ -d "$BUILD/corpus/$t" ] && dirs+=("$BUILD/corpus/$t")
  rm -f "$COV/$t.profraw"
  # libFuzzer writes inputs that add coverage into the first directory it is
  # given: an empty scratch one, so that the seeds stay as committed.
  rm -rf "$COV/scratch-$t" && mkdir -p "$COV/scratch-$t"
  LLVM_PROFILE_FILE="$COV/$t.profraw" "$COV/$t" -runs=0 "$COV/scratch-$t" "${dirs[@]}" \
    >"$COV/$t.log" 2>&1
  llvm-profdata-14 merge -sparse "$COV/$t.profraw" -o "$COV/$t.profdata"
  srcs=()
  for f in $(files_for "$t"); do srcs+=("$PWD/$f"); done
  echo "== $t ($(find -L "${dirs[@]}" -type f | wc -l) inputs)"
  llvm-cov-14 report "$COV/$t" -instr-profile="$COV/$t.profdata" "${srcs[@]}" |
    sed -e "s|$PWD/||"
done
