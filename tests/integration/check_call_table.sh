#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shipped libtarvex.so holds no system-call pointer that a write could
# change once the library is loaded: every relocation against a function of
# the system-call seam (the names of internal/sys_calls.h's Direct) lies in a
# read-only section or inside the segment the loader makes read-only after
# relocation (GNU_RELRO, with BIND_NOW so that the PLT's slots are in it too),
# and the library defines no table of the seam.
#
#   check_call_table.sh READELF NM LIB SYS_CALLS_H
set -euo pipefail
readelf="$1" nm="$2" lib="$3" header="$4"

names="$(sed -n 's/^  static [^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' "$header" | sort -u)"
[ "$(wc -l <<<"$names")" -ge 10 ] || { echo "too few seam names read from $header"; exit 1; }

dynamic="$("$readelf" -W -d "$lib")"
grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bNOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
  { echo "$lib is not linked with -z now: its PLT slots stay writable"; exit 1; }

segments="$("$readelf" -W -l "$lib")"
relro="$(awk '$1 == "GNU_RELRO" {print $3, $6}' <<<"$segments")"
[ -n "$relro" ] || { echo "$lib has no GNU_RELRO segment (-z relro)"; exit 1; }
read -r relro_start relro_size <<<"$relro"

sections="$("$readelf" -W -S "$lib" | sed -n 's/^ *\[ *[0-9]*\] //p')"
relocs="$("$readelf" -W -r "$lib")"

# Print each relocation against a seam name that a write could still change.
bad="$(awk -v names="$names" -v rs="$((relro_start))" -v rz="$((relro_size))" -v secs="$sections" '
  function hex(s,   i, v) {
    s = tolower(s); sub(/^0x/, "", s); v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  BEGIN {
    n = split(names, list, "\n"); for (i = 1; i <= n; i++) seam[list[i]] = 1
    m = split(secs, lines, "\n")
    for (i = 1; i <= m; i++) {
      split(lines[i], f, " ")
      # name type address offset size es flags ...
      if (f[7] ~ /W/) { ws[++nw] = hex(f[3]); we[nw] = hex(f[3]) + hex(f[5]); wn[nw] = f[1] }
    }
  }
  $1 ~ /^[0-9a-f]+$/ && NF >= 5 {
    sym = $5; sub(/@.*/, "", sym)
    if (!(sym in seam)) next
    off = hex($1); seen++
    if (off >= rs && off < rs + rz) next
    for (i = 1; i <= nw; i++)
      if (off >= ws[i] && off < we[i]) { print $3, $5, "in writable", wn[i]; break }
  }
  END { if (!seen) print "no relocation against any seam name: not the library?" }
' <<<"$relocs")"
if [ -n "$bad" ]; then
  echo "system-call pointers a write could change in $lib:"
  echo "$bad"
  exit 1
fi

# No object of the seam's table (tarvex::sys::calls / kRealCalls).
table="$("$nm" -C "$lib" | grep -E ' [bBdDrR] tarvex::sys::(calls|kRealCalls)$' || true)"
[ -z "$table" ] || { echo "$lib holds the seam's table: $table"; exit 1; }

count="$(awk -v names="$names" 'BEGIN { n = split(names, l, "\n"); for (i = 1; i <= n; i++) s[l[i]] = 1 }
  $1 ~ /^[0-9a-f]+$/ && NF >= 5 { sym = $5; sub(/@.*/, "", sym); if (sym in s) c++ } END { print c + 0 }' <<<"$relocs")"
echo "$lib: $count relocations against seam calls, all read-only after load (RELRO + BIND_NOW)"
