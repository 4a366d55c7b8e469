# Cross-builds for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-aarch64 (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# zlib, and libpng for the tests, from Debian's zlib1g-dev:arm64 and
# libpng-dev:arm64, unpacked (not installed) into a root of their own by
# .ci/run's install step, so that no arm64 C library comes beside the cross
# one; linked in whole, as only their archives are unpacked.
set(XIMCONV_AARCH64_SYSROOT /opt/ximconv-aarch64-sysroot CACHE PATH
  "Where zlib1g-dev:arm64 and libpng-dev:arm64 are unpacked (.ci/run's install step)")
list(APPEND CMAKE_FIND_ROOT_PATH ${XIMCONV_AARCH64_SYSROOT})
set(ZLIB_USE_STATIC_LIBS ON)
