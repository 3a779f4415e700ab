#!/usr/bin/env bash
# tools/check-packages.sh against small package lists: a needed package missing from the list
# fails by name; the same inputs with it (or with a package that depends on it) pass.
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A build folder of our own: one source that includes png.h, linked with -lzstd.
mkdir -p "$work/build"
cat >"$work/build/main.c" <<'C'
#include <png.h>
int main(void) { return png_access_version_number() == 0; }
C
cat >"$work/build/build.ninja" <<'NINJA'
rule cc
  command = /usr/bin/cc -MD -MF $out.d -c $in -o $out
  depfile = $out.d
  deps = gcc
rule link
  command = /usr/bin/cc $in -o $out -lpng16 -lzstd
build main.o: cc main.c
build main: link main.o
NINJA
ninja -C "$work/build" >/dev/null || { echo "FAIL: the fixture build does not build"; exit 1; }

# Test sources that start programs the way ours do.
mkdir -p "$work/tests"
cat >"$work/tests/peer.lua" <<'LUA'
local p = io.popen("timeout 5 xdotool getmouselocation")
os.execute("zip -q a.zip b && unzip -l a.zip | wc -l")
local message = "xclip is not asked for here"
LUA
echo '#include <stdio.h>' >"$work/own.h"

# name | expected status | text the output must hold | package list (spaces) | arguments
cases=(
  "listed header|0|all from listed|libpng-dev|--path /usr/include/png.h"
  "missing header|1|package libpng-dev is needed|zip|--path /usr/include/png.h"
  "header of a dependency|0|all from listed|libpng-dev|--path /usr/include/zlib.h"
  "virtual name on the list|0|all from listed|libz-dev|--path /usr/include/zlib.h"
  "merged /usr and symlink spellings|0|all from listed|libpng-dev|--path /usr/lib/x86_64-linux-gnu/libz.so.1 --path /usr/lib/x86_64-linux-gnu/libpng.so"
  "missing program|1|package zip is needed|libpng-dev|--program zip"
  "listed program|0|all from listed|zip|--program zip"
  "file of no package|1|own.h (given) comes from no Debian package|zip|--path $work/own.h"
  "list names what is not installed|1|no-such-package-here is listed|zip no-such-package-here|--program zip"
  "programs the tests start, one missing|1|package xdotool is needed|zip unzip|--tests $work/tests"
  "programs the tests start|0|all from listed|zip unzip xdotool|--tests $work/tests"
  "build without the library's package|1|package libzstd-dev is needed|build-essential ninja-build libpng-dev|--build $work/build"
  "build without the header's package|1|package libpng-dev is needed|build-essential ninja-build libzstd-dev|--build $work/build"
  "build|0|all from listed|build-essential ninja-build libpng-dev libzstd-dev|--build $work/build"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want text packages args <<<"$c"
  printf '%s\n' $packages >"$work/list"
  out=$(bash "$check" --list "$work/list" $args 2>&1)
  got=$?
  if [ "$got" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: $name: status $got (want $want), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
  # The case that passes must not name packages; the one that fails must name only what it wants.
  if [ "$want" = 0 ] && [[ "$out" == *"is needed"* ]]; then
    echo "FAIL: $name: passed but named a package:"
    echo "$out"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "all ${#cases[@]} cases passed"
exit $((failures > 0))
