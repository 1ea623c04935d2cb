#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole test suite built for 64-bit ARM with Debian's cross compiler and
# run under qemu-aarch64 (the aarch64 preset).
set -euo pipefail
jobs="${JOBS:-$(nproc)}"

cmake --preset aarch64
cmake --build --preset aarch64 --parallel "$jobs"

# The suite must really be ARM code, run through the emulator.
machine="$(readelf -h build/aarch64/libtarvex.so | awk -F: '/Machine:/ {gsub(/^ +/, "", $2); print $2}')"
[ "$machine" = AArch64 ] || { echo "libtarvex.so was built for '$machine', not AArch64"; exit 1; }

ctest --preset aarch64
