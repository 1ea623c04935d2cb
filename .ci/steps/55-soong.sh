#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Android.bp, checked for real without a platform tree: bpfmt accepts it as
# formatted, Debian's mini-soong turns it into a Makefile that builds
# libtarvex.so against Debian's liblog, the library exports exactly the CMake
# build's list under the version node, and a consumer and the demo daemon (its
# sources as the serial_bridge module lists them) link and run with it.
set -euo pipefail
root="$(pwd)"
jobs="${JOBS:-$(nproc)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "-- bpfmt -d Android.bp"
diff="$(bpfmt -d Android.bp)"
[ -z "$diff" ] || { echo "$diff"; echo "Android.bp is not as bpfmt formats it"; exit 1; }

# The sources of the tree, as a platform tree would hold them; the build
# writes its output beside Android.bp.
src="$work/src"
mkdir "$src"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
cd "$src"
mini-soong Android.bp Makefile

# Three properties mini-soong does not carry over, taken from Android.bp
# itself: cpp_std (it compiles C++11 otherwise), version_script, and -Werror
# (it filters that flag out). The RUNPATH is how Debian's own Android
# libraries find liblog under its private directory.
bp_value() { sed -n "s/^ *$1: \"\\(.*\\)\",\$/\\1/p" Android.bp | head -n 1; }
cpp_std="$(bp_value cpp_std)"
version_script="$(bp_value version_script)"
[ -n "$cpp_std" ] && [ -n "$version_script" ] || { echo "cpp_std or version_script missing"; exit 1; }
grep -q '"-Werror"' Android.bp || { echo "Android.bp lost -Werror"; exit 1; }
android_libdir="/usr/lib/$(dpkg-architecture -q DEB_HOST_MULTIARCH)/android"
cat > soong-extra.mk <<EOT
libtarvex_CXXFLAGS += -std=$cpp_std
libtarvex_CFLAGS += -Werror
libtarvex_LDFLAGS += -Wl,--version-script=$version_script -Wl,--no-undefined -Wl,-rpath,$android_libdir
EOT
version="$(sed -n 's/^project(tarvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
make -f Makefile -f soong-extra.mk -j "$jobs" libtarvex.so "libtarvex_soversion=$version"

lib="$src/libtarvex.so"
dynamic="$(objdump -p "$lib")"
soname="$(awk '$1 == "SONAME" {print $2}' <<<"$dynamic")"
[ "$soname" = libtarvex.so.0 ] || { echo "unexpected SONAME: $soname"; exit 1; }
grep -q 'NEEDED *liblog.so.0' <<<"$dynamic" || { echo "libtarvex.so does not need liblog.so.0"; exit 1; }
cmake -DNM=nm -DLIB="$lib" -DEXPECTED=tests/integration/exported_symbols.txt \
  -P tests/integration/check_exports.cmake

echo "-- consumer against the mini-soong library"
c++ -std=c++17 -Wall -Wextra -Werror tests/consumer/main.cpp -Iinclude -L"$src" -ltarvex \
  -Wl,-rpath,"$src" -o "$work/consumer"
"$work/consumer"
loaded="$(ldd "$work/consumer")"
grep -q "liblog.so.0 => $android_libdir/" <<<"$loaded" ||
  { echo "the consumer did not load Debian's liblog"; ldd "$work/consumer"; exit 1; }

# mini-soong writes no variables for a cc_binary, so the demo is built here
# from the sources its module lists, with the module's flags.
echo "-- the demo daemon against the mini-soong library"
demo_srcs="$(awk '/name: "serial_bridge"/ {m = 1} m && /"examples\/.*\.cpp"/ {gsub(/[",]/, ""); print $1}
                  m && /^}/ {exit}' Android.bp)"
[ -n "$demo_srcs" ] || { echo "no sources for serial_bridge in Android.bp"; exit 1; }
# shellcheck disable=SC2086  # one word per source
c++ -std="$cpp_std" -Wall -Wextra -Werror -fvisibility=hidden -Iinclude $demo_srcs \
  -L"$src" -ltarvex -L"$android_libdir" -llog -Wl,-rpath,"$src:$android_libdir" -o "$work/serial_bridge"
"$work/serial_bridge" --demo >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }
grep summary "$work/demo.log"
