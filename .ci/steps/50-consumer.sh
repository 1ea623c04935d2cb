#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the library into a scratch prefix, checks the installed layout, and
# builds and runs a small daemon outside the source tree against it, once with
# find_package(tarvex CONFIG) and once with pkg-config.
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
build=build/consumer
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARVEX_WERROR=ON
cmake --build "$build" --target tarvex --parallel "$jobs"
cmake --install "$build" --prefix "$prefix"

echo "-- installed files:"
(cd "$prefix" && find . -type f -o -type l | sort)
for f in lib/libtarvex.so lib/libtarvex.so.0 lib/libtarvex_log.so lib/libtarvex_log.so.0 \
         include/tarvex/tarvex.h include/tarvex/multiplexer.h \
         lib/cmake/tarvex/tarvexConfig.cmake lib/cmake/tarvex/tarvexConfigVersion.cmake \
         lib/cmake/tarvex/tarvexTargets.cmake lib/pkgconfig/tarvex.pc; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
# Exactly the public headers (cmake/sources.cmake's list, and the stand-in's
# host_log.h on a host) are installed: none missing, nothing internal.
cat >"$work/headers.cmake" <<'EOT'
include("${ROOT}/cmake/sources.cmake")
foreach(h IN LISTS TARVEX_PUBLIC_HEADERS)
  get_filename_component(name "${h}" NAME)
  message("${name}")
endforeach()
message("host_log.h")
EOT
want="$(cmake -DROOT="$(pwd)" -P "$work/headers.cmake" 2>&1 | sort)"
tree="$({ (cd include/tarvex && ls -- *.h); echo host_log.h; } | sort)"
have="$(cd "$prefix/include/tarvex" && find . -type f -o -type l | sed 's|^\./||' | sort)"
if [ "$want" != "$tree" ]; then
  echo "cmake/sources.cmake's public headers differ from include/tarvex/ (< listed, > in the tree):"
  diff <(echo "$want") <(echo "$tree") || true
  exit 1
fi
if [ "$want" != "$have" ]; then
  echo "installed headers differ from the public list (< listed, > installed):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "-- installed headers: the $(wc -l <<<"$want") public ones"
soname="$(objdump -p "$prefix/lib/libtarvex.so" | awk '$1 == "SONAME" {print $2}')"
[ "$soname" = libtarvex.so.0 ] || { echo "unexpected SONAME: $soname"; exit 1; }

# The consumer's sources are copied out so nothing of this tree can leak in.
cp -r tests/consumer "$work/src"

echo "-- consumer with find_package"
cmake -S "$work/src" -B "$work/build-cmake" -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/build-cmake"
"$work/build-cmake/tarvex_consumer"

echo "-- consumer with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkg-config --print-errors --exists tarvex
echo "pkg-config: $(pkg-config --cflags --libs tarvex)"
# A clean absolute libdir, so the run path a daemon takes from it holds once
# the development files are gone; the shared library brings its own needs.
libdir="$(pkg-config --variable=libdir tarvex)"
[ "$libdir" = "$prefix/lib" ] || { echo "pkg-config libdir '$libdir', not $prefix/lib"; exit 1; }
libs="$(pkg-config --libs tarvex)"
if grep -qE 'tarvex_log|pthread' <<<"$libs"; then echo "pkg-config --libs overlinks: $libs"; exit 1; fi
grep -q -- '-ltarvex_log' <<<"$(pkg-config --static --libs tarvex)" ||
  { echo "pkg-config --static does not name the log library"; exit 1; }
# shellcheck disable=SC2046  # the flags are meant to split into words
c++ -std=c++17 -Wall -Wextra -Werror "$work/src/main.cpp" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs tarvex) -Wl,-rpath,"$(pkg-config --variable=libdir tarvex)"
"$work/consumer-pc"
needed="$(readelf -d "$work/consumer-pc")"
if grep -q 'NEEDED.*libtarvex_log' <<<"$needed"; then echo "the consumer links the log library itself"; exit 1; fi
# The daemon still starts with the development files removed.
rm -rf "$prefix/lib/pkgconfig" "$prefix/lib/cmake" "$prefix/include" "$prefix/lib/libtarvex.so" \
  "$prefix/lib/libtarvex_log.so"
"$work/consumer-pc"
"$work/build-cmake/tarvex_consumer"
echo "-- both consumers start without the development files"
