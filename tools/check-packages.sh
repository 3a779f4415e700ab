#!/usr/bin/env bash
# Checks that the package list names everything the build read and the tests run: every header
# and library outside the tree that a build read (from ninja's dependency records and command
# lines), every program the tests start, each mapped to its Debian package. A package that is
# neither on the list nor a dependency of a package on it fails the check, by name.
#
#   check-packages.sh [--list FILE] [--build DIR]... [--tests DIR]... [--path FILE]... [--program NAME]...
#
# Without --build, --tests, --path or --program it checks build/release and the test folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

list=$root/tools/debian-packages.txt
builds=() test_dirs=() paths=() programs=()
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=$2; shift 2 ;;
    --build) builds+=("$(cd "$2" && pwd)"); shift 2 ;;
    --tests) test_dirs+=("$2"); shift 2 ;;
    --path) paths+=("$2"); shift 2 ;;
    --program) programs+=("$2"); shift 2 ;;
    *) echo "check-packages: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ ${#builds[@]} -eq 0 ] && [ ${#test_dirs[@]} -eq 0 ] && [ ${#paths[@]} -eq 0 ] && [ ${#programs[@]} -eq 0 ]; then
  builds=("$root/build/release")
  test_dirs=("$root/tests" "$root/lua_utf8/tests")
fi

# Program names resolve as on a fresh Debian machine: its default PATH, not this shell's, which
# may put a version manager's shims first.
debian_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
needed=$work/needed   # lines "<path> <what read or ran it>"
: >"$needed"

# Files under the source tree or a build folder are ours, not a package's.
outside() { grep -v -e "^$root/" $(printf -- '-e ^%s/ ' "${builds[@]}") || true; }

for b in "${builds[@]}"; do
  # Headers, as the compiler reported them.
  ninja -C "$b" -t deps | awk '/^ +\// { print $1 }' | sort -u | outside | sed 's/$/ header/' >>"$needed"
  ninja -C "$b" -t commands >"$work/commands"
  # Tools, sources and libraries named by absolute path on a command line.
  tr ' ;' '\n\n' <"$work/commands" | sed -n 's/^"\{0,1\}\(\/[^"]*\)"\{0,1\}$/\1/p' | sort -u | outside |
    while read -r f; do [ -f "$f" ] && echo "$f build command"; done >>"$needed"
  # Libraries named with -l, found where the linker finds them.
  compiler=cc
  [ -f "$b/CMakeCache.txt" ] && compiler=$(awk '/^CMAKE_CXX_COMPILER:/ { sub(/^[^=]*=/, ""); print }' "$b/CMakeCache.txt")
  for l in $(tr ' ' '\n' <"$work/commands" | sed -n 's/^-l\([A-Za-z0-9_.+-]*\)$/\1/p' | sort -u); do
    f=$("$compiler" -print-file-name="lib$l.so")
    [ "$f" = "lib$l.so" ] && f=$("$compiler" -print-file-name="lib$l.a")
    echo "$f linked as -l$l"
  done >>"$needed"
  echo "$(command -v ninja) build tool" >>"$needed"
done

# Programs the tests start: the command words of strings handed to the functions that run
# programs (shell lines are split at | && || ; and a leading exec or timeout N is passed over),
# and absolute paths under /usr that the tests name.
if [ ${#test_dirs[@]} -gt 0 ]; then
  call='(^|[^A-Za-z0-9_])(system|popen|execute|run_command|run|sh|exec[lv]?p?e?|spawnp?|Popen|check_call|check_output|call|COMMAND)[[:space:]]*[( ]'
  literal="\"([^\"\\\\]|\\\\.)*\"|'([^'\\\\]|\\\\.)*'"
  grep -rhIE "$call" "${test_dirs[@]}" | grep -oE "$literal" | sed -E 's/^.(.*).$/\1/' |
    sed -E 's/(\|\||&&|\||;|\$\(|`)/\n/g' |
    sed -E 's/^[[:space:]]+//; s/^(exec|timeout[[:space:]]+[0-9.]+[smh]?)[[:space:]]+//' |
    grep -oE '^[A-Za-z/][A-Za-z0-9_./+-]*' | sort -u >"$work/words" || true
  grep -rhoIE "$literal" "${test_dirs[@]}" | sed -E 's/^.(.*).$/\1/' | grep -E '^/usr/[^[:space:]]+$' |
    sort -u >>"$work/words" || true
  while read -r w; do
    f=$(PATH=$debian_path sh -c 'command -v "$1"' sh "$w" 2>/dev/null || true)
    case $f in /*) [ -f "$f" ] && echo "$f started by the tests" ;; esac
  done <"$work/words" >>"$needed"
fi
for p in ${paths[@]+"${paths[@]}"}; do echo "$p given"; done >>"$needed"
for p in ${programs[@]+"${programs[@]}"}; do
  f=$(PATH=$debian_path sh -c 'command -v "$1"' sh "$p" 2>/dev/null || true)
  case $f in
    /*) echo "$f program $p" ;;
    *) echo "check-packages: program $p is not installed" >&2; echo "/nonexistent/$p program $p" ;;
  esac
done >>"$needed"
sort -u -k1,1 "$needed" -o "$needed"

# Each path as spelled, normalised, with its symbolic links resolved, and the other spelling of
# each under the merged /usr; the first that a package owns counts (a library's development
# symlink belongs to the -dev package, the file it points to to the run-time one).
awk '{ print $1 }' "$needed" >"$work/paths"
xargs -r -d '\n' realpath -s -m <"$work/paths" >"$work/plain"
xargs -r -d '\n' realpath -m <"$work/paths" >"$work/real"
paste -d ' ' "$work/paths" "$work/plain" "$work/real" | awk '
  function alias(f) {
    if (f ~ /^\/usr\/(bin|sbin|lib|lib32|lib64|libx32)\//) return substr(f, 5)
    if (f ~ /^\/(bin|sbin|lib|lib32|lib64|libx32)\//) return "/usr" f
    return f
  }
  { print $1, 1, $1; print $1, 2, $2; print $1, 3, alias($2); print $1, 4, $3; print $1, 5, alias($3) }
' >"$work/variants"
# dpkg -S: "pkg[:arch][, pkg...]: /path"; unknown paths only complain on stderr.
awk '{ print $3 }' "$work/variants" | sort -u | xargs -r dpkg -S 2>/dev/null |
  grep -v '^diversion ' | sed 's/: \//\t\//' >"$work/owners" || true

# What the list allows: its packages (installed providers for virtual names) and everything
# they depend on, recursively, among the installed packages; and the packages every Debian system
# has (Essential: yes).
sed 's/#.*//' "$list" | tr -s ' \t' '\n' | grep -v '^$' | sort -u >"$work/listed"
dpkg-query -W -f='${Package}\t${Status}\t${Essential}\t${Provides}\n' |
  awk -F'\t' '$2 ~ /install ok installed/' >"$work/installed"
status=0
roots=()
while read -r name; do
  found=$(awk -F'\t' -v n="$name" '
    $1 == n { print $1; next }
    { k = split($4, a, /, */); for (i = 1; i <= k; i++) { sub(/ .*/, "", a[i]); if (a[i] == n) print $1 } }' "$work/installed")
  if [ -z "$found" ]; then
    echo "check-packages: $name is listed in $list but not installed" >&2
    status=1
  fi
  roots+=($found)
done <"$work/listed"
{
  cat "$work/listed"
  awk -F'\t' '$3 == "yes" { print $1 }' "$work/installed"
  [ ${#roots[@]} -eq 0 ] || apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${roots[@]}" | grep -v '^ ' | tr -d '<>'
} | sed 's/:.*//' | sort -u >"$work/allowed"

awk -F'\t' -v variants="$work/variants" -v needed="$work/needed" -v allowed="$work/allowed" '
  BEGIN {
    while ((getline line < allowed) > 0) ok[line] = 1
    while ((getline line < needed) > 0) { p = line; sub(/ .*/, "", p); why[p] = substr(line, length(p) + 2); order[++n] = p }
  }
  { owners[$2] = $1 }
  END {
    while ((getline line < variants) > 0) {
      split(line, v, " ")
      if ((v[3] in owners) && (!(v[1] in rank) || v[2] < rank[v[1]])) { owner[v[1]] = owners[v[3]]; rank[v[1]] = v[2] }
    }
    for (i = 1; i <= n; i++) {
      p = order[i]
      if (!(p in owner)) { printf "check-packages: %s (%s) comes from no Debian package\n", p, why[p]; bad = 1; continue }
      k = split(owner[p], pk, /, /); good = 0; names = ""
      for (j = 1; j <= k; j++) { sub(/:.*/, "", pk[j]); if (pk[j] in ok) good = 1; names = names (j > 1 ? " or " : "") pk[j] }
      if (!good && !(names in reported)) {
        reported[names] = 1; bad = 1
        printf "check-packages: package %s is needed (%s, %s) but is neither listed nor a dependency of a listed package\n", names, p, why[p]
      }
    }
    exit bad
  }' "$work/owners" >&2 || status=1

if [ $status -eq 0 ]; then
  echo "check-packages: $(wc -l <"$needed") files and programs, all from listed packages or their dependencies"
fi
exit $status
