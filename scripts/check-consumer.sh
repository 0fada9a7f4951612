#!/usr/bin/env bash
# Uses lumora the way a project of one's own does, and fails at the first thing that does not work:
#   1. installs the release build (scripts/test.sh's build/) into a temporary prefix;
#   2. checks that every installed header compiles on its own (compiling those that the build has
#      not compiled first in their own source file) and includes only installed ones;
#   3. builds examples/ against the prefix with find_package(lumora), and the API example with
#      pkg-config, and runs them against the virtual camera;
#   4. adds the source tree to a small project with FetchContent (the add_subdirectory road) in
#      RelWithDebInfo: lumora::lumora builds with neither tests nor GoogleTest, and only the
#      vectorised kernels get -O3.
#   scripts/check-consumer.sh    LUMORA_BUILD_DIR: the build to install (default build/);
#                                LUMORA_JOBS: parallel jobs (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
build="${LUMORA_BUILD_DIR:-build}"
jobs="${LUMORA_JOBS:-$(nproc)}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/install-deps.sh
  bash scripts/configure.sh release "$build"
fi
cmake --build "$build" -j "$jobs"

work="$(mktemp -d /tmp/lumora-consumer-XXXXXX)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
fail() { echo "check-consumer: $*" >&2; exit 1; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
[ -f "$prefix/lib/cmake/lumora/lumoraConfig.cmake" ] || fail "no CMake package installed"
[ -f "$prefix/lib/pkgconfig/lumora.pc" ] || fail "no pkg-config file installed"
if find "$prefix/include" -name '*_test.h' -o -name '*_testing.h' -o -name 'testing' |
  grep -q .; then
  fail "test headers installed"
fi

echo "== every installed header compiles on its own"
find "$prefix/include" -name '*.h' | sort > "$work/headers"
[ -s "$work/headers" ] || fail "no headers installed"
# A header may include only installed headers: every quoted include names a file of the prefix.
# A header that its own source file includes before anything else has compiled on its own in the
# build already (with warnings as errors); the others are compiled here, against the prefix only.
python3 - "$prefix/include" "$src" "$build/compile_commands.json" "$work/headers" \
  > "$work/alone" <<'PY' || fail "installed headers include what is not installed"
import json, os, re, sys
include, src, commands, headers = sys.argv[1:]
built = {os.path.realpath(c["file"]) for c in json.load(open(commands))}
bad = False
for h in open(headers).read().split():
    rel = os.path.relpath(h, include)
    text = open(h).read()
    for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
        if not (os.path.isfile(os.path.join(include, name)) or
                os.path.isfile(os.path.join(os.path.dirname(h), name))):
            print("%s includes %s, which is not installed" % (rel, name), file=sys.stderr)
            bad = True
    cc = os.path.realpath(os.path.join(src, os.path.splitext(rel)[0] + ".cc"))
    first = None
    if cc in built:
        first = next((l.strip() for l in open(cc) if l.lstrip().startswith("#")), None)
    if first != '#include "%s"' % rel:
        print(h)
sys.exit(1 if bad else 0)
PY
echo "$(wc -l < "$work/headers") headers, $(wc -l < "$work/alone") compiled here"
# shellcheck disable=SC2016
xargs -P "$jobs" -I{} sh -c 'echo "#include \"{}\"" | c++ -std=c++23 -fsyntax-only -Wall -Wextra \
  -Werror -I"$1/include" -x c++ - || { echo "not self-contained: {}"; exit 255; }' _ "$prefix" \
  < "$work/alone"

run_capture() {  # the API example against the virtual camera
  local out
  out="$(LUMORA_VIRTUAL_CAMERA=1 "$1")" || fail "$1 failed: $out"
  echo "$out"
  grep -q '^frame 3: 640x480$' <<< "$out" || fail "$1 read no frames"
  grep -q '^H.264 unit 1: [0-9]* bytes, starts with a sequence parameter set$' <<< "$out" ||
    fail "$1 got no H.264"
}

echo "== examples/ with find_package(lumora)"
cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/examples.log" || { cat "$work/examples.log"; fail "configure"; }
cmake --build "$work/examples" -j "$jobs"
run_capture "$work/examples/capture/capture"
# The recorder against a file camera of ten frames: it ends with the file.
head -c $((640 * 480 * 2 * 10)) /dev/zero > "$work/frames.yuy2"
LUMORA_VIRTUAL_CAMERA="file:YUY2:640x480:0:$work/frames.yuy2" \
  "$work/examples/archive/archive" "$work/out.h264" || fail "archive failed"
frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/out.h264")"
[ "$frames" = 10 ] || fail "archive recorded $frames frames, not 10"
echo "archive: 10 frames recorded"

echo "== the API example with pkg-config"
# shellcheck disable=SC2046
c++ -std=c++23 examples/capture/main.cc -o "$work/capture-pc" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs lumora)
run_capture "$work/capture-pc"

echo "== FetchContent of the source tree, RelWithDebInfo"
mkdir -p "$work/fetch"
cat > "$work/fetch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES CXX)
include(CTest)
include(FetchContent)
FetchContent_Declare(lumora SOURCE_DIR "$src")
FetchContent_MakeAvailable(lumora)
add_executable(capture "$src/examples/capture/main.cc")
target_link_libraries(capture PRIVATE lumora::lumora)
CMAKE
# Line tables only (-g1 for the build type's -g): what is checked is the optimisation levels, and
# full debug information makes the library take a good part longer again to build.
cmake -S "$work/fetch" -B "$work/fetch/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$work/fetch.log" || { cat "$work/fetch.log"; fail "configure"; }
if grep -q '^GTest_DIR\|^benchmark_DIR' "$work/fetch/build/CMakeCache.txt"; then
  fail "GoogleTest or Google Benchmark looked for by a consumer's build"
fi
if ninja -C "$work/fetch/build" -t targets all | grep -q '_test:\|bench_'; then
  fail "tests or benchmarks in a consumer's build"
fi
python3 - "$work/fetch/build/compile_commands.json" <<'PY' || fail "optimisation levels"
import json, sys
bad = []
for c in json.load(open(sys.argv[1])):
    if "/lumora/" not in c["file"]:
        continue
    kernel = '#include "lumora/base/cpu.h"' in open(c["file"]).read()
    o3 = c["command"].rstrip().split().count("-O3") > 0
    if kernel != o3:
        bad.append("%s: %s" % (c["file"], "no -O3" if kernel else "-O3 forced"))
print("\n".join(bad) or "only the kernels at -O3")
sys.exit(1 if bad else 0)
PY
cmake --build "$work/fetch/build" -j "$jobs" --target capture
run_capture "$work/fetch/build/capture"
echo "== the outside consumers build and run"
