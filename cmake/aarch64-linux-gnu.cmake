# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (apt-get install g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user).
# Programs built here run on the host through qemu-user, which CMake uses for
# everything it runs from the build: gtest_discover_tests and ctest.
#
#   cmake --workflow --preset aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARVEX_CROSS_TRIPLE aarch64-linux-gnu)
set(TARVEX_CROSS_SYSROOT /usr/${TARVEX_CROSS_TRIPLE} CACHE PATH
    "Target libraries and headers of the cross compiler")

set(CMAKE_C_COMPILER ${TARVEX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEX_CROSS_TRIPLE}-g++)

# Libraries, headers and packages come from the target's tree only, so nothing
# of the host (its x86-64 GoogleTest, say) is picked up by mistake; programs
# (pkg-config, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH ${TARVEX_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes qemu load the target's dynamic loader and libraries from the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR};-L;${TARVEX_CROSS_SYSROOT})
