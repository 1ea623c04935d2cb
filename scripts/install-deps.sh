#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, with apt-get, only what building libtarvex and running its tests
# needs (.ci/packages/base.txt): no cross compiler, emulator, benchmark peers,
# fuzzing clang or valgrind, which the full CI list (.ci/run) brings.
#
#   scripts/install-deps.sh              # build and test
#   scripts/install-deps.sh soong        # ... and the lists named, from .ci/packages/
# .ci/run installs every list through this script.
#
# Packages already installed are left alone. Runs apt-get through sudo when
# not root.
set -euo pipefail
lists_dir="$(cd "$(dirname "$0")/../.ci/packages" && pwd)"

need=()
seen=" "
for list in base "$@"; do
  case "$seen" in *" $list "*) continue ;; esac
  seen+="$list "
  file="$lists_dir/$list.txt"
  [ -f "$file" ] || { echo "no package list $file" >&2; exit 2; }
  while read -r pkg; do
    [ -n "$pkg" ] && [ "${pkg#\#}" = "$pkg" ] || continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done <"$file"
done
if [ "${#need[@]}" -eq 0 ]; then
  echo "install-deps: nothing to install"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: ${need[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
