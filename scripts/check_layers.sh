#!/usr/bin/env bash
# Checks every #include "folder/..." of the tracked sources against the
# allowed edges: the table between the "allowed-includes" markers of
# docs/architecture.md, the one place they are listed.
#   scripts/check_layers.sh [ROOT]     (ROOT: the checkout; default: this one)
# A row names a folder (or a subfolder such as tools/demo, which wins over its
# parent), the folders its sources may include besides their own, and what its
# tests (*_test.cc) may include beyond that. Includes naming no folder of the
# checkout (system and platform headers) are not checked. Exit 1 lists every
# crossing as FILE:LINE: FROM -> TO.
set -euo pipefail
root=$(realpath "${1:-$(dirname "$0")/..}")
table="$root/docs/architecture.md"
[ -f "$table" ] || { echo "no $table" >&2; exit 2; }

rows=$(awk '/<!-- allowed-includes -->/{on=1; next} /<!-- \/allowed-includes -->/{on=0} on' "$table" |
       grep -E '^\| *`' || true)
[ -n "$rows" ] || { echo "no allowed-includes table in $table" >&2; exit 2; }

declare -A sources tests
while IFS='|' read -r _ folder may tests_may _; do
  folder=$(tr -d '` ' <<<"$folder")
  sources[$folder]=$(tr -d '`,' <<<"$may" | sed 's/—//g')
  tests[$folder]=$(tr -d '`,' <<<"$tests_may" | sed 's/—//g')
done <<<"$rows"

# The row that governs a file: the longest folder prefix with a row.
row_of() {
  local path=$1 best=
  for folder in "${!sources[@]}"; do
    case $path in "$folder"/*) [ ${#folder} -gt ${#best} ] && best=$folder ;; esac
  done
  printf '%s' "$best"
}

cd "$root"
top_folders=" $(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%f ') "
status=0
while IFS= read -r file; do
  row=$(row_of "$file")
  if [ -z "$row" ]; then continue; fi
  allowed=" ${row%%/*} $row ${sources[$row]} "
  case $file in *_test.cc) allowed+=" ${tests[$row]} " ;; esac
  while IFS=: read -r line target; do
    to=${target%%/*}
    case $top_folders in *" $to "*) ;; *) continue ;; esac
    case $allowed in *" $to "*) continue ;; esac
    # A subfolder may be allowed on its own (tools/quaystep, say).
    sub=$(cut -d/ -f1-2 <<<"$target")
    case $allowed in *" $sub "*) continue ;; esac
    echo "$file:$line: $row -> $to ($target)"
    status=1
  done < <(grep -noE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' "$file" |
           sed -E 's/^([0-9]+):.*"([^"]+)"/\1:\2/')
done < <(if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
           git ls-files '*.cc' '*.h'
         else
           find . -type f \( -name '*.cc' -o -name '*.h' \) | sed 's#^\./##'
         fi)
exit $status
