#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, as many side by side as there are processors.
# The targets live in the address+undefined build (scripts/configure.sh address), which
# `LUMORA_SANITIZE=address scripts/test.sh` has usually built already; otherwise they are built
# here. CI fuzzes each target for 20 s; longer runs are a larger number.
#   scripts/fuzz.sh [seconds per target, default 20]      LUMORA_BUILD_DIR: default build-address
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-20}"
build="${LUMORA_BUILD_DIR:-build-address}"
if ! grep -q '^LUMORA_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  bash scripts/install-deps.sh
  bash scripts/configure.sh address "$build"
fi
cmake --build "$build" -j "$(nproc)" --target fuzzers
mapfile -t fuzzers < <(find "$build" -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
# The targets run side by side, as many at a time as there are processors (each is one process).
jobs="$(nproc)"
run_one() {  # <fuzzer>: runs it, then prints its result; a failure leaves <build>/<name>.failed
  local f="$1" name corpus src_dir d stem
  name=$(basename "$f")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # Seed inputs committed beside the target's source: <source dir>/testdata/<stem>_seeds.
  local seeds=()
  src_dir="$(dirname "${f#"$build"/}")"
  for d in "$src_dir"/testdata/*_seeds; do
    [ -d "$d" ] || continue
    stem="$(basename "$d" _seeds)"
    case "$name" in *"_$stem") seeds+=("$d") ;; esac
  done
  if ! "$f" -artifact_prefix="$build/$name-" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" > "$build/$name.log" 2>&1; then
    { echo "== $name (${secs}s)"; echo "FAILED: $name"; tail -n 60 "$build/$name.log"; } >&2
    touch "$build/$name.failed"
    return 0
  fi
  echo "== $name (${secs}s)"
  grep -E '^(Done|#[0-9]+.*DONE)' "$build/$name.log" | tail -n 1 || true
}
rm -f "$build"/*.failed
for f in "${fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$f" &
done
wait
if compgen -G "$build/*.failed" > /dev/null; then exit 1; fi
