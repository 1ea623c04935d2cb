#!/usr/bin/env bash
# Every C++ source and header is formatted by the root .clang-format.
set -euo pipefail
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "== format: $(git ls-files '*.cpp' '*.h' | wc -l) files clean"
