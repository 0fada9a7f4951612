#!/usr/bin/env bash
# Cross build for arm64 (aarch64-linux-gnu) with warnings as errors, the tests run under qemu.
#   scripts/cross-arm64.sh [STEP...]    steps, in the order given (default: sysroot gcc clang)
#     sysroot   makes (or re-uses) the arm64 sysroot and prints its path
#     gcc       GCC build in build-arm64/, then every test under qemu-aarch64
#     clang     clang 14 build in build-arm64-clang/, compiled only (`clang-test` runs its tests too)
#               to hold the tree to clang's warnings on arm64: they come from its front end and do
#               not depend on the optimisation level, so everything but the kernels (which keep
#               their -O3, the level they run at) is compiled at -O0, in half the time; clang-test
#               builds at the release levels
#
# The sysroot is made from Debian 12's arm64 packages, downloaded with a private apt configuration
# (its own lists, cache and an empty dpkg status) and unpacked with `dpkg -x`: nothing is installed
# on the host for arm64, so the host's own -dev packages (GStreamer's among them) cannot conflict
# with it. It lives in a cache outside the source tree, $LUMORA_ARM64_CACHE (default
# ~/.cache/lumora/arm64-sysroot; the sysroot is its root/), shared by every checkout and re-used
# while the package list below is unchanged; it is made again from scratch when the list changes.
# Build directories: $LUMORA_ARM64_BUILD_DIR (default build-arm64; clang's gets a -clang suffix).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

bash scripts/install-deps.sh

# What the build links (every -dev package the host build uses, for arm64) and what its tests load
# at run time (GStreamer's plugins for webrtcbin, ICE, DTLS and SRTP).
packages=(
  libc6-dev libstdc++-12-dev libgcc-12-dev
  libfmt-dev uuid-dev libx264-dev libturbojpeg0-dev libjpeg62-turbo-dev libopus-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libyuv-dev libswscale-dev
  libgnustep-base-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev
  libmicrohttpd-dev libgnutls28-dev libcurl4-openssl-dev
)

cache="$(realpath -m "${LUMORA_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora/arm64-sysroot}")"
sysroot="$cache/root"
build="${LUMORA_ARM64_BUILD_DIR:-build-arm64}"
jobs="$(nproc)"

# The sources the host's apt uses, for arm64 only.
make_apt_config() {
  local apt=$1
  rm -rf "$apt"
  mkdir -p "$apt/etc/sources.list.d" "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" \
           "$apt/state/lists/partial" "$apt/cache/archives/partial"
  : > "$apt/state/status"
  local f found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    # deb822 stanzas: each gets `Architectures: arm64` (replacing any it had).
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ {
           gsub(/(^|\n)Architectures:[^\n]*/, "");
           print $0 "\nArchitectures: arm64" }' "$f" > "$apt/etc/sources.list.d/$(basename "$f")"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -E -n 's/^deb (\[[^]]*\] )?/deb [arch=arm64] /p' /etc/apt/sources.list > "$apt/etc/sources.list"
    [ -s "$apt/etc/sources.list" ] && found=1
  fi
  if [ "$found" -eq 0 ]; then
    echo "cross-arm64.sh: no apt sources in /etc/apt to download arm64 packages from" >&2
    exit 1
  fi
}

apt_opts() {
  local apt=$1
  printf '%s\n' -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64" \
    -o "Dir::Etc=$apt/etc" -o "Dir::State=$apt/state" -o "Dir::State::status=$apt/state/status" \
    -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" \
    -o "Acquire::Retries=3"
}

# Every absolute symbolic link under the sysroot made relative, so that it points inside it.
relink_absolute() {
  local root=$1 link target rel
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    case $target in
      /*) rel=$(realpath -m --relative-to="$(dirname "$link")" "$root$target")
          ln -sfn "$rel" "$link" ;;
    esac
  done < <(find "$root" -type l -print0)
}

make_sysroot() {
  local stamp want apt
  want=$(printf '%s\n' "${packages[@]}" | sort | sha256sum | cut -d' ' -f1)
  stamp="$cache/packages.sha256"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$sysroot/usr/include" ]; then
    return
  fi
  # Only a cache of this script's (root/ beside apt/) or an empty directory is cleared.
  if [ -n "$(ls -A "$cache" | grep -vxE 'root|apt|packages.sha256|\.lock')" ]; then
    echo "cross-arm64.sh: $cache holds files of another kind; remove them or set" \
         "LUMORA_ARM64_CACHE to another directory" >&2
    exit 1
  fi
  echo "making the arm64 sysroot in $sysroot"
  rm -rf "$sysroot" "$stamp"
  apt="$cache/apt"
  make_apt_config "$apt"
  local opts
  mapfile -t opts < <(apt_opts "$apt")
  apt-get "${opts[@]}" update -qq
  # An empty status: apt resolves the whole closure, from libc up, and downloads it all.
  apt-get "${opts[@]}" install -y -qq --download-only --no-install-recommends "${packages[@]}"
  mkdir -p "$sysroot"
  local deb n=0
  for deb in "$apt/cache/archives"/*.deb; do
    dpkg -x "$deb" "$sysroot"
    n=$((n + 1))
  done
  relink_absolute "$sysroot"
  rm -rf "$apt/cache/archives"
  echo "$want" > "$stamp"
  echo "arm64 sysroot: $n packages unpacked"
}

# configure_and_build <compiler> <build dir> [CMake arguments...]
configure_and_build() {
  local compiler=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake" \
    -DLUMORA_ARM64_SYSROOT="$sysroot" -DLUMORA_ARM64_COMPILER="$compiler" \
    -DLUMORA_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 300
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(sysroot gcc clang)
for s in "${steps[@]}"; do
  case $s in
    sysroot | gcc | clang | clang-test) ;;
    *) echo "cross-arm64.sh: unknown step '$s' (sysroot, gcc, clang, clang-test)" >&2; exit 2 ;;
  esac
done
mkdir -p "$cache"
# One checkout at a time makes or reads the shared sysroot's stamp.
exec 9>"$cache/.lock"
flock 9
make_sysroot
flock -u 9
for s in "${steps[@]}"; do
  case $s in
    sysroot) echo "$sysroot" ;;
    gcc) configure_and_build gcc "$build"; run_tests "$build" ;;
    clang) configure_and_build clang "$build-clang" "-DCMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG" \
             "-DCMAKE_C_FLAGS_RELEASE=-O0 -DNDEBUG" ;;
    clang-test) configure_and_build clang "$build-clang" "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG" \
                  "-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG"
                run_tests "$build-clang" ;;
  esac
done
