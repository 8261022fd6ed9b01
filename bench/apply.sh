#!/usr/bin/env bash
# UpdateNix "apply" of a 100 MiB AppImage (the package's entry stored, as
# packs of AppImages are) against the plain way of replacing it: cp of the
# new file over the old one and sync of it, side by side on the same disk
# with warm caches, best of five rounds each. Both start from the old
# AppImage in place, so both pay for freeing its blocks. "apply" does what
# the copy does plus starting from its private copy, reading the package,
# the mode, the rename and the folder's flush. Target: ratio <= 1.5.
#   usage: bash bench/apply.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: apply.sh BUILD_DIR}
updater=$build/updater/UpdateNix
[[ -x $updater ]] || { echo "apply: $updater not built" >&2; exit 1; }

work=$(mktemp -d /var/tmp/quaystep-bench-apply.XXXXXX)  # on disk, not a tmpfs
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/opt" "$work/packages" "$work/copy"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/new.AppImage"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/old.AppImage"
package=$work/packages/App-1.2.0-full.nupkg
python3 - "$work/new.AppImage" "$package" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_STORED) as z:
    z.writestr("App.nuspec", "<package><metadata><id>App</id><version>1.2.0</version></metadata></package>")
    z.write(sys.argv[1], "lib/app/App.AppImage")
PY
cat "$package" "$work/new.AppImage" >/dev/null  # warm the page cache
# A process id above the system's limit names no process: nothing to wait for.
gone=$(( $(cat /proc/sys/kernel/pid_max) + 1 ))

now() { date +%s%N; }
best_ours=0 best_ref=0
for round in 1 2 3 4 5; do
  cp "$work/old.AppImage" "$work/opt/App.AppImage"
  chmod 755 "$work/opt/App.AppImage"
  cp "$work/old.AppImage" "$work/copy/App.AppImage"
  sync
  t0=$(now)
  "$updater" apply --package "$package" --waitPid "$gone" --silent --norestart \
    --root "$work/opt/App.AppImage" --packageDir "$work/packages" --id App
  t1=$(now)
  cp "$work/new.AppImage" "$work/copy/App.AppImage"
  sync "$work/copy/App.AppImage"
  t2=$(now)
  if ! cmp -s "$work/opt/App.AppImage" "$work/new.AppImage"; then
    echo "apply: the installed AppImage is not the new one" >&2
    exit 1
  fi
  ours=$((t1 - t0)) ref=$((t2 - t1))
  awk -v r="$round" -v o="$ours" -v f="$ref" \
    'BEGIN { printf "round %d: UpdateNix apply %.3f s, cp over the old file + sync %.3f s\n", r, o / 1e9, f / 1e9 }'
  ((best_ours == 0 || ours < best_ours)) && best_ours=$ours
  ((best_ref == 0 || ref < best_ref)) && best_ref=$ref
done

awk -v o="$best_ours" -v f="$best_ref" 'BEGIN {
  printf "apply: best UpdateNix apply %.3f s, best cp + sync %.3f s, ratio %.3f (target <= 1.5)\n",
         o / 1e9, f / 1e9, o / f }'
