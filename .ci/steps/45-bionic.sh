#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Links the library against Android's C library on paper: every C-library
# function that the aarch64 libtarvex.so imports (its glibc-versioned
# undefined symbols) must be a public bionic symbol of an API level no higher
# than the library's minimum, min_sdk_version in Android.bp. Reuses the
# aarch64 build of 40-aarch64.sh (builds just the library if it is missing).
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
bionic=.ci/platform/bionic-libc-arm64.txt
bionic="${BIONIC_SYMBOLS:-$bionic}"
lib=build/aarch64/libtarvex.so

if [ ! -f "$lib" ]; then
  cmake --preset aarch64 >/dev/null
  cmake --build build/aarch64 --target tarvex --parallel "$jobs" >/dev/null
fi
[ -f "$bionic" ] || { echo "no bionic symbol list at $bionic (set BIONIC_SYMBOLS)"; exit 1; }

min_api="$(sed -n 's/^ *min_sdk_version: "\([0-9]*\)",$/\1/p' Android.bp | sort -u)"
[ "$(wc -w <<<"$min_api")" = 1 ] || { echo "Android.bp: one min_sdk_version expected, got '$min_api'"; exit 1; }

# Names that only glibc's headers produce; bionic's headers make other calls
# for the same source (errno is __errno(), assert() calls __assert2()).
allowed="__errno_location __assert_fail"
# Android's libdl, not its C library, has these (bionic's libdl.map.txt, public
# at every level 64-bit ARM has); glibc keeps them in libc. Soong links libdl
# into every module by default.
libdl="dladdr"

imports="$(aarch64-linux-gnu-nm -D --undefined-only "$lib" | awk '$NF ~ /@GLIBC_/ {sub(/@.*/, "", $NF); print $NF}' | sort -u)"
[ -n "$imports" ] || { echo "no C-library imports read from $lib"; exit 1; }

bad=0
while read -r name; do
  case " $allowed $libdl " in *" $name "*) continue ;; esac
  entry="$(awk -v n="$name" '$1 == n {print $2, $3; exit}' "$bionic")"
  if [ -z "$entry" ]; then
    echo "not in bionic: $name"; bad=1; continue
  fi
  read -r level kind <<<"$entry"
  if [ "$kind" != public ]; then
    echo "bionic has $name only for $kind use"; bad=1
  elif [ "$level" -gt "$min_api" ]; then
    echo "bionic has $name from API level $level, above the minimum $min_api"; bad=1
  fi
done <<<"$imports"
[ "$bad" -eq 0 ] || { echo "libtarvex.so needs C-library functions that Android's bionic (API $min_api) lacks"; exit 1; }
echo "bionic: all $(wc -l <<<"$imports") C-library imports of the aarch64 library are public at API <= $min_api"
