#!/usr/bin/env bash
# Records a few seconds of the best-fitting camera into an H.264 file with `archive`.
#   scripts/record.sh [output.h264] [seconds]
# Installs what is missing of the recorder's packages and builds first (in $BUILD_DIR, default
# build). Where the machine has no camera, it records the virtual camera (LUMORA_VIRTUAL_CAMERA=1:
# a moving test pattern at 30 frames per second).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-recording.h264}"
secs="${2:-5}"
build="${BUILD_DIR:-build}"

# Only what the recorder needs: a new build leaves out the tests and the WebRTC programs (and so
# their packages); a build that scripts/test.sh made keeps its configuration.
bash scripts/install-deps.sh recorder
if [ -f "$build/CMakeCache.txt" ]; then
  cmake "$build" > /dev/null
else
  cmake -S . -B "$build" -G Ninja -DLUMORA_BUILD_TESTS=OFF -DLUMORA_WEBRTC=OFF > /dev/null
fi
cmake --build "$build" -j "$(nproc)" --target archive lumora-devices > /dev/null

if [ -z "${LUMORA_VIRTUAL_CAMERA:-}" ]; then
  devices="$("$build/tools/lumora-devices/lumora-devices")"
  if [ "$devices" = "no video devices found" ]; then
    echo "no camera found: recording the virtual camera"
    export LUMORA_VIRTUAL_CAMERA=1
  fi
fi

# archive stops at Ctrl+C (SIGINT); send it one after the given time. It takes SIGINT over before
# it opens the camera, so wait for its first message before the clock starts.
fifo="$(mktemp -u)"
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
"$build/examples/archive/archive" "$out" > "$fifo" &
pid=$!
status=0
while IFS= read -r line; do
  echo "$line"
  case "$line" in
    Recording*)
      sleep "$secs"
      kill -INT "$pid"
      ;;
  esac
done < "$fifo"
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "archive failed (exit status $status)" >&2
  exit "$status"
fi
echo "play it with: ffplay $out   (or: vlc $out)"
