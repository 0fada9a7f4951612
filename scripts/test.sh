#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh                 release build in build/
#   LUMORA_SANITIZE=address scripts/test.sh   address+undefined build in build-address/
#   LUMORA_SANITIZE=thread scripts/test.sh    thread-sanitizer build in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

san="${LUMORA_SANITIZE:-}"
build="${LUMORA_BUILD_DIR:-build${san:+-$san}}"
jobs="$(nproc)"
extra=()
if [ -n "$san" ]; then
  # Line tables are all that a sanitizer's report needs (file and line of every frame); full debug
  # information makes GCC's optimised test files take about half as long again to compile.
  extra+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BENCH=OFF
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
cmake -S . -B "$build" -G Ninja -DLUMORA_SANITIZE="$san" -DLUMORA_WERROR=ON "${extra[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
