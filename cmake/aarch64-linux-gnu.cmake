# Cross toolchain for arm64 Linux (aarch64-linux-gnu), used by scripts/cross-arm64.sh:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DLUMORA_ARM64_SYSROOT=<dir>
#         [-DLUMORA_ARM64_COMPILER=gcc|clang] ...
# LUMORA_ARM64_SYSROOT is a root unpacked from Debian's arm64 packages (the script makes one in
# ~/.cache/lumora/arm64-sysroot); it may also come from the environment. The compiler is Debian's
# aarch64-linux-gnu GCC 12 (the default) or clang 14 with --target, which uses the same sysroot
# and the GCC 12 runtime and libstdc++ found in it. Test programs run under qemu-aarch64 with the
# sysroot as its root for absolute paths (the loader, shared libraries, GStreamer's plugins).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT LUMORA_ARM64_SYSROOT AND DEFINED ENV{LUMORA_ARM64_SYSROOT})
  set(LUMORA_ARM64_SYSROOT "$ENV{LUMORA_ARM64_SYSROOT}")
endif()
if(NOT LUMORA_ARM64_SYSROOT OR NOT EXISTS "${LUMORA_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "LUMORA_ARM64_SYSROOT must name an arm64 sysroot "
                      "(scripts/cross-arm64.sh sysroot makes one and prints its path)")
endif()
if(NOT LUMORA_ARM64_COMPILER)
  set(LUMORA_ARM64_COMPILER gcc)
endif()
# try_compile projects read this file again: they get the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMORA_ARM64_SYSROOT LUMORA_ARM64_COMPILER)

set(CMAKE_SYSROOT "${LUMORA_ARM64_SYSROOT}")

if(LUMORA_ARM64_COMPILER STREQUAL "gcc")
  set(CMAKE_C_COMPILER /usr/bin/aarch64-linux-gnu-gcc-12)
  set(CMAKE_CXX_COMPILER /usr/bin/aarch64-linux-gnu-g++-12)
elseif(LUMORA_ARM64_COMPILER STREQUAL "clang")
  set(CMAKE_C_COMPILER /usr/bin/clang-14)
  set(CMAKE_CXX_COMPILER /usr/bin/clang++-14)
  set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
  set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
  # GNU's linker for the target, from binutils-aarch64-linux-gnu.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/aarch64-linux-gnu-ld")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/aarch64-linux-gnu-ld")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=/usr/bin/aarch64-linux-gnu-ld")
else()
  message(FATAL_ERROR "LUMORA_ARM64_COMPILER must be gcc or clang, not '${LUMORA_ARM64_COMPILER}'")
endif()
# The Objective-C++ of the Apple test double is compiled by clang in either case.
set(CMAKE_OBJCXX_COMPILER /usr/bin/clang++-14)
set(CMAKE_OBJCXX_COMPILER_TARGET aarch64-linux-gnu)

# Programs run under the emulator, which gives them LUMORA_EMULATED=1: the tests that care (death
# tests, which cannot re-execute the program there; time limits) read it.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L "${LUMORA_ARM64_SYSROOT}"
    -E LUMORA_EMULATED=1)

# Libraries, headers and packages come from the sysroot only; programs (pkg-config, python3) from
# the host.
set(CMAKE_FIND_ROOT_PATH "${LUMORA_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LUMORA_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${LUMORA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${LUMORA_ARM64_SYSROOT}/usr/share/pkgconfig:${LUMORA_ARM64_SYSROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
