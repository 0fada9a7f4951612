#!/usr/bin/env bash
# Installs the Debian packages that lumora needs, when they are missing.
#   scripts/install-deps.sh            everything: the recorder's, the WebRTC programs' and the
#                                      tests' packages (scripts/test.sh)
#   scripts/install-deps.sh recorder   only what building and running the library, the recorder
#                                      and the tools without WebRTC need (scripts/record.sh; the
#                                      build is configured with -DLUMORA_BUILD_TESTS=OFF
#                                      -DLUMORA_WEBRTC=OFF)
# Safe to run again; does nothing when everything is present. Needs root (or sudo) on Debian 12.
set -euo pipefail

# The compiler and build tools, and the libraries that lumora::lumora links.
recorder=(
  build-essential cmake ninja-build pkg-config
  libfmt-dev uuid-dev libx264-dev libturbojpeg0-dev libjpeg62-turbo-dev libopus-dev libasound2-dev
)
# The lumora::gst component and the programs over it (lumora-whep, lumora-whip): GStreamer's
# WebRTC stack (and libnice, the ICE agent under it, which the connections ask about the peer),
# the HTTP server and client.
webrtc=(
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev
  libmicrohttpd-dev libcurl4-openssl-dev
)
# The tests, benchmarks and fuzz targets: GoogleTest, Google Benchmark, the references (libyuv,
# swscale, ffmpeg), clang (fuzzers, the Apple test double over GNUstep), network namespaces, the
# peers of the end-to-end tests (Chromium, aiortc, Janus), the test networks (nftables, vde2),
# the TURN server (coturn), GStreamer's inspection tools, and the arm64 cross build (its compiler
# and qemu).
tests=(
  clang libclang-rt-14-dev libgnustep-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyuv-dev libswscale-dev ffmpeg python3 iproute2 util-linux
  chromium python3-aiortc python3-av python3-numpy python3-cryptography openssl janus
  nftables vde2 coturn gstreamer1.0-tools
  g++-aarch64-linux-gnu libobjc-12-dev-arm64-cross qemu-user
)

case "${1:-all}" in
  recorder) packages=("${recorder[@]}") ;;
  all) packages=("${recorder[@]}" "${webrtc[@]}" "${tests[@]}") ;;
  *) echo "usage: $0 [recorder|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
