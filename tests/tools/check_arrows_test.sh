#!/usr/bin/env bash
# tools/check-arrows.sh on small trees of its own, each with one include added, and on ours.
set -uo pipefail
check=$1 tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

make_tree() {
  rm -rf "$work/t" && mkdir -p "$work/t"
  printf 'add_subdirectory(src/util)\nadd_subdirectory(src/lua)\nadd_subdirectory(lua_utf8)\nadd_subdirectory(src/chooser)\nadd_subdirectory(src/kvx)\nadd_subdirectory(src/app)\n' >"$work/t/CMakeLists.txt"
  for room in util lua chooser kvx app; do mkdir -p "$work/t/src/$room" && echo '#pragma once' >"$work/t/src/$room/$room.hpp"; done
  mkdir -p "$work/t/lua_utf8/src/pattern"
  printf '#include "lua/lua.hpp"\n#include "pattern/match.hpp"\n' >"$work/t/lua_utf8/src/lib.cpp"
  printf '#include "util/util.hpp"\n' >"$work/t/src/lua/lua.cpp"
  printf '#include "lua/lua.hpp"\n#include <vector>\n' >"$work/t/src/kvx/kvx.cpp"
  printf '#include "kvx/kvx.hpp"\n#include "chooser/chooser.hpp"\n' >"$work/t/src/app/app.cpp"
}

# name | expected status | text the output must hold | file that gets the line | line
cases=(
  "every include down|0|every include points down||"
  "util includes a room above|1|src/util/util.hpp includes lua, which is not below util|src/util/util.hpp|#include \"lua/lua.hpp\""
  "a room includes itself from below|1|src/lua/lua.cpp includes kvx, which is not below lua|src/lua/lua.cpp|#include \"kvx/kvx.hpp\""
  "lua_utf8 reaches into the host|1|lua_utf8/src/lib.cpp includes kvx, which is not below lua_utf8|lua_utf8/src/lib.cpp|#include \"kvx/kvx.hpp\""
  "a screen includes the screen beside it|1|src/kvx/kvx.cpp includes the screen chooser beside it|src/kvx/kvx.cpp|#include \"chooser/chooser.hpp\""
  "an indented include counts|1|includes app, which is not below chooser|src/chooser/chooser.hpp|  #  include \"app/app.hpp\""
)
for c in "${cases[@]}"; do
  IFS='|' read -r name want text file line <<<"$c"
  make_tree
  [ -n "$file" ] && echo "$line" >>"$work/t/$file"
  out=$(bash "$check" "$work/t" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAIL: $name: status $got (want $want), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
done

out=$(bash "$check" "$tree" 2>&1) || { echo "FAIL: our tree:"; echo "$out"; failures=$((failures + 1)); }
[ $failures -eq 0 ] && echo "all $((${#cases[@]} + 1)) cases passed"
exit $((failures > 0))
