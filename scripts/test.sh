#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh                 release build in build/
#   LUMORA_SANITIZE=address scripts/test.sh   address+undefined build (clang, with the fuzz
#                                             targets, which scripts/fuzz.sh then runs) in
#                                             build-address/
#   LUMORA_SANITIZE=thread scripts/test.sh    thread-sanitizer build in build-thread/
# (scripts/configure.sh says how each is configured.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

san="${LUMORA_SANITIZE:-}"
build="${LUMORA_BUILD_DIR:-build${san:+-$san}}"
jobs="$(nproc)"
bash scripts/configure.sh "${san:-release}" "$build"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
