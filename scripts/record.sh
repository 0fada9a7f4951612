#!/usr/bin/env bash
# Records a few seconds of the best-fitting camera into an H.264 file with `archive`.
#   scripts/record.sh [output.h264] [seconds]
# Installs what is missing and builds first. Where the machine has no camera, it records the
# virtual camera (LUMORA_VIRTUAL_CAMERA=1: a moving test pattern at 30 frames per second).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-recording.h264}"
secs="${2:-5}"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja > /dev/null
cmake --build build -j "$(nproc)" --target archive lumora-devices > /dev/null

if [ -z "${LUMORA_VIRTUAL_CAMERA:-}" ] && build/tools/lumora-devices | grep -q 'no video devices found'; then
  echo "no camera found: recording the virtual camera"
  export LUMORA_VIRTUAL_CAMERA=1
fi

# archive stops at Ctrl+C (SIGINT); send it one after the given time.
build/examples/archive/archive "$out" &
pid=$!
sleep "$secs"
kill -INT "$pid"
wait "$pid"
echo "play it with: ffplay $out   (or: vlc $out)"
