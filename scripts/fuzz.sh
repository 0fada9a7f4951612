#!/usr/bin/env bash
# Builds every libFuzzer target with clang (address+undefined) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
secs="${1:-20}"
build="${LUMORA_BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMORA_FUZZ=ON -DLUMORA_BENCH=OFF -DLUMORA_WERROR=ON
cmake --build "$build" -j "$(nproc)"
mapfile -t fuzzers < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
status=0
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # Seed inputs committed beside the target's source: <source dir>/testdata/<stem>_seeds.
  seeds=()
  src_dir="$(dirname "${f#"$build"/}")"
  for d in "$src_dir"/testdata/*_seeds; do
    [ -d "$d" ] || continue
    stem="$(basename "$d" _seeds)"
    case "$name" in *"_$stem") seeds+=("$d") ;; esac
  done
  echo "== $name (${secs}s)"
  if ! "$f" -artifact_prefix="$build/$name-" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" > "$build/$name.log" 2>&1; then
    echo "FAILED: $name" >&2
    tail -n 60 "$build/$name.log" >&2
    status=1
  else
    grep -E '^(Done|#[0-9]+.*DONE)' "$build/$name.log" | tail -n 1 || true
  fi
done
exit $status
