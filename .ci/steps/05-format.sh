#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every C++ source and header is formatted by the root .clang-format, and every
# file of ours (sources, headers, build files, scripts) carries the licence line.
set -euo pipefail
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "== format: $(git ls-files '*.cpp' '*.h' | wc -l) files clean"

missing=0
while read -r f; do
  head -n 2 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || { echo "no SPDX line: $f"; missing=1; }
done < <(git ls-files '*.cpp' '*.h' '*.sh' '*.py' '*.cmake' '*.in' '*.bp' '*.rc' 'CMakeLists.txt' '*/CMakeLists.txt' \
           .ci/run tarvex.map)
[ "$missing" -eq 0 ]
echo "== licence: every source and script carries the SPDX line"
