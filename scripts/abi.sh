#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The binary interface of libtarvex.so against the committed baseline
# (abi/libtarvex.abi, written by abidw from abigail-tools).
#
#   scripts/abi.sh check    # fails on a changed layout, virtual table or
#                           # export, or a removed export; additions pass
#   scripts/abi.sh update   # writes the baseline from the library built now
#
# Both read the dev build's library (build/dev, built here when missing; its
# debug information describes the types), or LIB=<path to libtarvex.so>.
# The exports are the public interface (tarvex.map), so the baseline holds the
# public classes and every type their functions reach.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
baseline=abi/libtarvex.abi
lib="${LIB:-build/dev/libtarvex.so}"

if [ -z "${LIB:-}" ] && [ ! -f "$lib" ]; then
  cmake --preset dev >/dev/null
  cmake --build build/dev --target tarvex --parallel "${JOBS:-$(nproc)}" >/dev/null
fi
[ -f "$lib" ] || { echo "no library at $lib"; exit 1; }

case "${1:-}" in
  update)
    mkdir -p abi
    abidw --no-show-locs --no-comp-dir-path --no-corpus-path --out-file "$baseline.new" "$lib"
    # Translation units by their path in the tree, not on this machine.
    sed -i "s|path='$root/|path='|" "$baseline.new"
    mv "$baseline.new" "$baseline"
    echo "abi: wrote $baseline from $lib ($(grep -c '<elf-symbol' "$baseline") symbols)"
    ;;
  check)
    [ -f "$baseline" ] || { echo "no baseline $baseline: scripts/abi.sh update"; exit 1; }
    # abidiff's exit status is a bit set: 4 a change, 8 an incompatible one.
    # Added functions and variables are left out of the report and the status.
    set +e
    report="$(abidiff --no-added-syms "$baseline" "$lib")"
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
      echo "$report"
      echo "abi: libtarvex.so differs from $baseline (abidiff status $status)."
      echo "For a release that means to change the interface: scripts/abi.sh update, and commit it."
      exit 1
    fi
    echo "abi: $lib matches $baseline (additions aside)"
    ;;
  *)
    echo "usage: scripts/abi.sh check|update" >&2
    exit 2
    ;;
esac
