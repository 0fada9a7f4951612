#!/usr/bin/env bash
# Installs the Debian packages that building and testing lumora needs, when they are missing.
# Safe to run again; does nothing when everything is present. Needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang libclang-rt-14-dev
  libfmt-dev uuid-dev libx264-dev libturbojpeg0-dev libjpeg62-turbo-dev libopus-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyuv-dev libswscale-dev ffmpeg python3 iproute2 util-linux
  libgnustep-base-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libmicrohttpd-dev libcurl4-openssl-dev openssl
  chromium python3-aiortc python3-av python3-numpy python3-cryptography iproute2 util-linux
  g++-aarch64-linux-gnu libobjc-12-dev-arm64-cross qemu-user
  janus
)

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
