#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The whole suite under ThreadSanitizer: the worker threads and everything
# they share with their owner must run without a single report.
set -euo pipefail
# ThreadSanitizer of GCC 12 cannot map its shadow memory when the kernel
# randomises mappings with more than 28 bits; such hosts run it without
# address randomisation.
run=()
bits="$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)"
if [ "$bits" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" cmake --workflow --preset tsan
