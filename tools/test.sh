#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same tests under ASan+UBSan. After each
# build, tools/check-packages.sh checks that the package list covers what the build read and the
# tests start.
# OSTRAFEL_SKIP_SANITIZE=1 runs the normal build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  bash "$root/tools/check-packages.sh" --build "$dir" --tests "$root/tests" --tests "$root/lua_utf8/tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${OSTRAFEL_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DOSTRAFEL_SANITIZE=ON -DOSTRAFEL_BUILD_BENCH=OFF
fi
