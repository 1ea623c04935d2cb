#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds libtarvex and the serial bridge, then runs the scripted session: the
# transcript (client requests and replies, the daemon's and the library's log
# lines) and a one-line summary go to standard output. Exits non-zero when a
# reply is missing or wrong.
#
#   examples/serial_bridge/run.sh            # scripted session, then exit
#   examples/serial_bridge/run.sh --serve    # ... then keep serving for socat
#
# Extra arguments go to serial_bridge. BUILD_DIR picks the build directory
# (default build/demo).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/demo}"
mkdir -p "$build"
log="$build/demo-build.log"

echo "== building the serial bridge in $build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF &&
       cmake --build "$build" --target serial_bridge --parallel "$(nproc)"; } >"$log" 2>&1; then
  cat "$log"
  echo "== build failed"
  exit 1
fi

echo "== running the scripted session"
exec "$build/examples/serial_bridge/serial_bridge" --demo "$@" 2>&1
