#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the side-by-side benchmark against the source tree and runs every
# workload once at tiny sizes. Each workload checks its own result (no byte,
# line or timer lost or duplicated); no time is judged here.
set -euo pipefail
build=build/bench-smoke
cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-2}" >/dev/null
"$build/tarvex_bench" --tiny --benchmark_color=false
