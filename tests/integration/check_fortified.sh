#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The seam's shipped form keeps _FORTIFY_SOURCE's checks: fortify_probe.cpp
# (-O2 -D_FORTIFY_SOURCE=2) reaches the same checked functions through the
# shipped seam as by direct calls, and none through the tests' table of
# pointers, which shows that the check tells the forms apart. Where the
# compiler and C library check nothing even for direct calls (clang 16 with
# glibc 2.36), there is nothing to compare and the check says so.
#
#   check_fortified.sh NM DIRECT_OBJECT SHIPPED_OBJECT SEAM_OBJECT
set -euo pipefail
nm="$1" direct="$2" shipped="$3" seam="$4"
checked() { "$nm" -u "$1" | awk '{print $NF}' | grep -E '^__[a-z_0-9]+_chk$' | grep -v '^__stack_chk' | sort | tr '\n' ' ' || true; }
want="$(checked "$direct")"
if [ -z "$want" ]; then
  echo "this compiler and C library check no direct call of the probe: nothing to compare"
  exit 0
fi
got="$(checked "$shipped")"
[ "$got" = "$want" ] || { echo "direct calls reach $want; the shipped seam reaches '$got'"; exit 1; }
table="$(checked "$seam")"
[ -z "$table" ] || { echo "the pointer table reached $table: the probe proves nothing"; exit 1; }
echo "shipped seam and direct calls: $want; the tests' table: none"
