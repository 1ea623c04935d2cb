#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The seam's shipped form keeps _FORTIFY_SOURCE's checks: fortify_probe.cpp,
# compiled with -O2 -D_FORTIFY_SOURCE=2, calls __read_chk and __poll_chk; the
# same source compiled as the tests' table of pointers (TARVEX_SYS_SEAM)
# cannot, which shows the check can tell the two apart.
#
#   check_fortified.sh NM SHIPPED_OBJECT SEAM_OBJECT
set -euo pipefail
nm="$1" shipped="$2" seam="$3"
want="__poll_chk __read_chk"
got="$("$nm" -u "$shipped" | awk '{print $NF}' | grep -E '^__(read|poll)_chk$' | sort | tr '\n' ' ')"
[ "$got" = "$want " ] || { echo "shipped seam calls: want $want, got '${got}'"; "$nm" -u "$shipped"; exit 1; }
table="$("$nm" -u "$seam" | awk '{print $NF}' | grep -E '_chk$' || true)"
[ -z "$table" ] || { echo "the pointer table reached $table: the probe proves nothing"; exit 1; }
echo "shipped seam: calls $want; the tests' table: none"
