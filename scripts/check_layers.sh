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

cd "$root"
top_folders=$(find . -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%f ')
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  files=$(git ls-files '*.cc' '*.h')
else
  files=$(find . -type f \( -name '*.cc' -o -name '*.h' \) | sed 's#^\./##')
fi

# One pass over every include line: "FILE:LINE:#include "target"".
tr '\n' '\0' <<<"$files" |
  xargs -0 grep -HnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' /dev/null |
  awk -v rows="$rows" -v top_folders="$top_folders" '
    function strip(s) { gsub(/[`,]|—/, "", s); gsub(/^ +| +$/, "", s); return s }
    BEGIN {
      n = split(rows, lines, "\n")
      for (i = 1; i <= n; i++) {
        split(lines[i], cell, "|")
        folder = strip(cell[2]); gsub(/ /, "", folder)
        sources[folder] = " " strip(cell[3]) " "
        tests[folder] = " " strip(cell[4]) " "
      }
      m = split(top_folders, tops, " ")
      for (i = 1; i <= m; i++) top[tops[i]] = 1
      status = 0
    }
    # The row that governs a file: the longest folder prefix with a row.
    function row_of(path,    folder, best) {
      best = ""
      for (folder in sources)
        if (index(path, folder "/") == 1 && length(folder) > length(best)) best = folder
      return best
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      target = rest; sub(/^[^"]*"/, "", target); sub(/"$/, "", target)
      if (!(file in governing)) governing[file] = row_of(file)
      row = governing[file]
      if (row == "") next
      to = target; sub(/\/.*/, "", to)
      if (!(to in top)) next
      parent = row; sub(/\/.*/, "", parent)
      allowed = " " parent " " row sources[row]
      if (file ~ /_test\.cc$/) allowed = allowed tests[row]
      if (index(allowed, " " to " ")) next
      # A subfolder may be allowed on its own (tools/quaystep, say).
      split(target, part, "/")
      if (index(allowed, " " part[1] "/" part[2] " ")) next
      printf "%s:%s: %s -> %s (%s)\n", file, line, row, to, target
      status = 1
    }
    END { exit status }'
