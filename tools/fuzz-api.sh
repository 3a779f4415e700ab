#!/usr/bin/env bash
# Runs the Lua API fuzzer (tests/kvx/apps/fuzz_api) on fresh seeds until the time is up, in the
# release build and, when it is built, the sanitizer build, finalisers keeping their errors and
# raising by turns. Usage: tools/fuzz-api.sh [seconds, default 300]. A failing seed's folder
# (with its call log, whose last line names the last call) stays under build/fuzz-api.
# Finalisers that keep their errors run with LuaJIT's compiler on (OSTRAFEL_FUZZ_JIT=off turns
# it off); those that raise always run with it off, since LuaJIT itself crashes when such an error
# leaves a collector step run at the exit of a compiled trace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
scratch="$root/build/fuzz-api"
mkdir -p "$scratch"
runners=("$root/build/release/tests/kvx/lua/ostrafel-lua-tests")
[ -x "$root/build/sanitize/tests/kvx/lua/ostrafel-lua-tests" ] &&
  runners+=("$root/build/sanitize/tests/kvx/lua/ostrafel-lua-tests")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
end=$((SECONDS + seconds))
failed=0
runs=0
while [ $SECONDS -lt $end ]; do
  seed=$(( (RANDOM << 15 | RANDOM) + 100 ))
  for runner in "${runners[@]}"; do
    for mode in keep raise; do
      runs=$((runs + 1))
      if ! timeout 300 cmake -DRUNNER="$runner" -DAPP="$root/tests/kvx/apps/fuzz_api" \
          -DSCRATCH="$scratch" -DSEEDS="$seed" -DFINALISERS="$mode" -DJIT="${OSTRAFEL_FUZZ_JIT:-on}" \
          -P "$root/tests/kvx/lua/fuzz_api_check.cmake" >"$scratch/last.txt" 2>&1; then
        failed=$((failed + 1))
        cp "$scratch/last.txt" "$scratch/failure-$seed-$mode.txt"
        echo "FAIL seed $seed ($mode, $runner): $scratch/failure-$seed-$mode.txt"
      else
        rm -rf "$scratch/seed-$seed-$mode"
      fi
    done
  done
done
echo "$runs runs, $failed failed"
[ "$failed" -eq 0 ]
