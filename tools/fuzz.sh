#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a scratch copy of its
# corpus. Usage: tools/fuzz.sh [seconds per target, default 60]. New inputs that the fuzzer keeps
# can be merged into the committed corpus with -merge=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
"$root/tools/install-deps.sh" "$root/tools/debian-packages.txt" "$root/tools/debian-packages-fuzz.txt"
build="$root/build/fuzz"
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTRAFEL_FUZZ=ON -DOSTRAFEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target image_fuzz zip_fuzz
run() {
  local exe=$1 corpus=$2 scratch
  scratch=$(mktemp -d)
  "$exe" -max_total_time="$seconds" "$scratch" "$corpus"
  rm -rf "$scratch"
}
run "$build/tests/textures/image_fuzz" "$root/tests/textures/image_fuzz_corpus"
run "$build/tests/kvx/modules/luazip/zip_fuzz" "$root/tests/kvx/modules/luazip/zip_fuzz_corpus"
