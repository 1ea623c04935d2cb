#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The distribution's hardened build: Debian's build flags with every
# hardening feature (DEB_BUILD_MAINT_OPTIONS=hardening=+all: _FORTIFY_SOURCE,
# stack protector, full RELRO, ...) and warnings as errors; the whole suite
# runs. Then the library again with -D_FORTIFY_SOURCE=3 where the compiler
# takes it, with its checks of the shipped library.
set -euo pipefail
jobs="${JOBS:-$(nproc)}"
build=build/hardened
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
grep -q -- '-D_FORTIFY_SOURCE=' <<<"$cppflags" || { echo "dpkg-buildflags gave no _FORTIFY_SOURCE"; exit 1; }
echo "-- CPPFLAGS $cppflags"
echo "-- CXXFLAGS $cxxflags"
echo "-- LDFLAGS $ldflags"

configure() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=None -DTARVEX_WERROR=ON \
    -DCMAKE_CXX_FLAGS="$2 $cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
}
configure "$build" "$cppflags"
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --parallel "$jobs" --output-on-failure

# Level 3 (object sizes known only at run time), where the compiler takes it.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf '#include <unistd.h>\nint main() { return 0; }\n' >"$probe/p.cpp"
macros="$("${CXX:-c++}" -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -Werror -dM -E "$probe/p.cpp" 2>/dev/null || true)"
if grep -q '__USE_FORTIFY_LEVEL 3' <<<"$macros"; then
  configure "$build-fortify3" "${cppflags/-D_FORTIFY_SOURCE=2/-D_FORTIFY_SOURCE=3}"
  cmake --build "$build-fortify3" --parallel "$jobs" --target tarvex integration_fortify_direct \
    integration_fortify_shipped integration_fortify_seam
  ctest --test-dir "$build-fortify3" --output-on-failure -R 'integration\.(no_writable_call_table|fortified_calls|exported_symbols)$'
else
  echo "-- the compiler does not take -D_FORTIFY_SOURCE=3: level 2 only"
fi
