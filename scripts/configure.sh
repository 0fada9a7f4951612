#!/usr/bin/env bash
# Configures one of the project's builds (the same way every time, so that scripts/test.sh,
# scripts/fuzz.sh and scripts/check-consumer.sh can share a build directory):
#   scripts/configure.sh [release|address|thread] [build directory]
#   release   GCC, Release, tests and benchmarks                          (default build/)
#   address   clang, address+undefined sanitizers with the libFuzzer targets beside the tests
#             (one build for both, which also proves that clang builds the tree warning-free)
#                                                                         (default build-address/)
#   thread    GCC, thread sanitizer                                       (default build-thread/)
# Sanitizer builds are -O1 with line tables only: file and line of every frame is all that a report
# needs, and -O2 or full debug information make the test files take a fifth to a half longer again
# to compile (the kernels stay at -O3). They leave the benchmarks out.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-release}"
args=(-G Ninja -DLUMORA_WERROR=ON -DLUMORA_BUILD_TESTS=ON -DLUMORA_WEBRTC=ON)
case "$flavour" in
  release)
    build="${2:-build}"
    args+=(-DCMAKE_BUILD_TYPE=Release -DLUMORA_SANITIZE= -DLUMORA_FUZZ=OFF -DLUMORA_BENCH=ON) ;;
  address|thread)
    build="${2:-build-$flavour}"
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_SANITIZE="$flavour" -DLUMORA_BENCH=OFF
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
    if [ "$flavour" = address ]; then
      args+=(-DLUMORA_FUZZ=ON)
      # Named only when the build is new or was made with another compiler (CMake then starts
      # its cache afresh); naming it again each time would do the same to a clang build.
      if ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$build/CMakeCache.txt" 2>/dev/null; then
        args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
      fi
    else
      args+=(-DLUMORA_FUZZ=OFF)
    fi ;;
  *) echo "usage: $0 [release|address|thread] [build directory]" >&2; exit 2 ;;
esac
cmake -S . -B "$build" "${args[@]}"
