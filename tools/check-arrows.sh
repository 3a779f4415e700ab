#!/usr/bin/env bash
# Checks that rooms include only rooms below them: the order is the list of rooms in the top-level
# CMakeLists.txt (bottom up), and the screens stand side by side, unaware of each other.
#
#   check-arrows.sh [ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
screens=" chooser installer kvx "

# Rooms in build order: src/<room> and lua_utf8 (a library of its own).
mapfile -t order < <(sed -n 's/^add_subdirectory(\(src\/[a-z_0-9]*\|lua_utf8\))$/\1/p' "$root/CMakeLists.txt" | sed 's#^src/##')
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
while IFS=: read -r file _ included; do
  case $file in
    lua_utf8/*) from=lua_utf8 ;;
    src/main.cpp) continue ;;
    *) from=${file#src/}; from=${from%%/*} ;;
  esac
  to=${included#*\"}; to=${to%%/*}
  [ "$from" = "$to" ] && continue
  [ -n "${rank[$to]+x}" ] || continue  # not a room: a folder of the including room's own
  if [ -z "${rank[$from]+x}" ]; then
    echo "check-arrows: $file is in no listed room" >&2; status=1; continue
  fi
  if [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
    echo "check-arrows: $file includes $to, which is not below $from" >&2; status=1
  elif [[ $screens == *" $from "* && $screens == *" $to "* ]]; then
    echo "check-arrows: $file includes the screen $to beside it" >&2; status=1
  fi
done < <(cd "$root" && grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_0-9]+/[^"]*"' src lua_utf8/src lua_utf8/include)
[ $status -eq 0 ] && echo "check-arrows: ${#order[@]} rooms, every include points down"
exit $status
