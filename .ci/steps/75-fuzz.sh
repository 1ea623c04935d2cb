#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every fuzz target for a bounded time (FUZZ_SECONDS, 30 s each by default),
# from the committed seeds; any crash, sanitizer report or model mismatch
# fails the step. Two targets run at a time when two cores are there.
set -euo pipefail
cores="$(nproc)"
export FUZZ_PARALLEL="${FUZZ_PARALLEL:-$(( cores >= 2 ? 2 : 1 ))}"
bash fuzz/run.sh
