#!/usr/bin/env bash
# No byte string in the given programs names the source folder: the compiler maps it away in
# file names, assertion texts and debug information alike.
set -uo pipefail
source_dir=${1%/}
shift
failures=0
for program in "$@"; do
  if [ ! -s "$program" ]; then
    echo "FAIL: $program is missing"
    failures=$((failures + 1))
    continue
  fi
  hits=$(grep -a -o -F -- "$source_dir/" "$program" | wc -l)
  if [ "$hits" -ne 0 ]; then
    echo "FAIL: $program holds $source_dir/ $hits times, e.g.:"
    tr -c "[:print:]" "\n" <"$program" | grep -F -- "$source_dir/" | head -5
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "no program names $source_dir"
exit $((failures != 0))
