#!/usr/bin/env bash
# Lays out the AppDir an AppImage is made from, from a finished build:
#
#   scripts/appdir.sh [--build DIR] [--bundle FLUTTER_BUNDLE] [--keys KEYFILE]
#                     --id ID --version V --channel C APPDIR
#
#   AppRun -> usr/bin/lumivale, lumivale.desktop, lumivale.svg
#   usr/bin/lumivale             RUNPATH $ORIGIN/lib:$ORIGIN/../lib
#   usr/bin/UpdateNix            RUNPATH $ORIGIN/../lib
#   usr/bin/sq.version           the installed manifest of release V (quaystep manifest)
#   usr/bin/quaystep-keys.pub    with --keys: the public keys feeds must be signed with
#                                (a public key file; a private key is refused)
#   usr/lib/libquaystep_flutter.so  stripped, RUNPATH $ORIGIN
#   usr/lib/lib*.so.*            every library these need beyond the base set
#                                of scripts/appdir-exclude.list, RUNPATH $ORIGIN
#
# With --bundle, the output of `flutter build linux` (its executable
# "lumivale", lib/ and data/) goes into usr/bin/ in place of the stand-in
# shell, so that the runner finds lib/ and data/ beside itself as always.
#
# The programs come from `cmake --install DIR --component appdir --strip`;
# the libraries are found with ldd, copied under their sonames and given
# RUNPATH $ORIGIN (patchelf) so that their own dependencies are found beside
# them too (a RUNPATH serves only the file that carries it). A library that
# ldd cannot find fails the run. An existing APPDIR is replaced only when it
# is empty or holds an AppRun (an earlier run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build
id= version= channel= bundle= keys=
usage() {
  echo "usage: $0 [--build DIR] [--bundle FLUTTER_BUNDLE] [--keys KEYFILE]" \
    "--id ID --version V --channel C APPDIR" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --build) build=${2:?}; shift 2 ;;
    --bundle) bundle=${2:?}; shift 2 ;;
    --keys) keys=${2:?}; shift 2 ;;
    --id) id=${2:?}; shift 2 ;;
    --version) version=${2:?}; shift 2 ;;
    --channel) channel=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [[ -z ${appdir:-} ]] || usage; appdir=$1; shift ;;
  esac
done
[[ -n ${appdir:-} && -n $id && -n $version && -n $channel ]] || usage
if [[ -n $bundle && ! -x $bundle/lumivale ]]; then
  echo "appdir: $bundle has no executable named lumivale (the runner's BINARY_NAME)" >&2
  exit 1
fi
if [[ -n $keys && ! -f $keys ]]; then
  echo "appdir: no key file $keys" >&2
  exit 1
fi
# The AppDir is what every user gets: a private key in it would let anyone
# sign releases. The file must be a public key file (docs/signing.md): each
# line blank, a '#' comment, or the base64 of a 32-byte Ed25519 public key
# (43 characters and one '=') followed by blanks and a comment; at least
# one key, or every install refuses every feed.
check_public_keys() {
  local file=$1 line first count=0 number=0
  if grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$file"; then
    echo "appdir: $file is a private key (PEM \"PRIVATE KEY\"): give its public half," \
      "the .pub file quaystep keygen wrote beside it (--keys ${file%.pub}.pub)," \
      "and keep the private key out of the app" >&2
    return 1
  fi
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    line=${line%$'\r'}
    line=${line#"${line%%[![:blank:]]*}"}
    [[ -z $line || $line == \#* ]] && continue
    first=${line%%[[:blank:]]*}
    if [[ ! $first =~ ^[A-Za-z0-9+/]{43}=$ ]]; then
      echo "appdir: $file line $number is not a public key (the base64 of a 32-byte" \
        "Ed25519 key, as in the .pub file quaystep keygen writes)" >&2
      return 1
    fi
    count=$((count + 1))
  done <"$file"
  if ((count == 0)); then
    echo "appdir: $file lists no public key: installs would refuse every feed" >&2
    return 1
  fi
}
[[ -z $keys ]] || check_public_keys "$keys" || exit 1
command -v patchelf >/dev/null || { echo "appdir: patchelf is missing (make deps)" >&2; exit 1; }

if [[ -e $appdir ]]; then
  if [[ -e $appdir/AppRun || -L $appdir/AppRun || -z $(ls -A "$appdir") ]]; then
    rm -rf "$appdir"
  else
    echo "appdir: $appdir exists and is not an AppDir made by this script" >&2
    exit 1
  fi
fi
mkdir -p "$appdir"
appdir=$(cd "$appdir" && pwd)

cmake --install "$build" --prefix "$appdir" --component appdir --strip >/dev/null
[[ -z $bundle ]] || cp -a "$bundle/." "$appdir/usr/bin/"
"$build/tools/quaystep" manifest --id "$id" --version "$version" --channel "$channel" \
  --out "$appdir/usr/bin/sq.version" >/dev/null
[[ -z $keys ]] || install -m 0644 "$keys" "$appdir/usr/bin/quaystep-keys.pub"
ln -s usr/bin/lumivale "$appdir/AppRun"

base_set=()
while read -r pattern; do
  [[ -z $pattern || $pattern == \#* ]] || base_set+=("$pattern")
done <"$here/appdir-exclude.list"
excluded() {
  local pattern
  for pattern in "${base_set[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to match as a glob
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}

is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

# Copies in what the installed ELF files need. ldd lists each file's whole
# closure, so one pass finds the dependencies of the copies as well; their
# RUNPATH $ORIGIN then finds them beside each other.
mkdir -p "$appdir/usr/lib"
installed=()
while IFS= read -r -d '' file; do
  is_elf "$file" && installed+=("$file")
done < <(find "$appdir" -type f -print0)
for file in "${installed[@]}"; do
  while read -r name arrow path _; do
    [[ $arrow == "=>" ]] || continue
    if [[ $path == not ]]; then
      echo "appdir: ${file#"$appdir"/} needs $name, which is not found" >&2
      exit 1
    fi
    excluded "$name" && continue
    [[ $path == "$appdir"/* || -e $appdir/usr/lib/$name ]] && continue
    cp -L "$path" "$appdir/usr/lib/$name"
    chmod 0644 "$appdir/usr/lib/$name"
    patchelf --set-rpath '$ORIGIN' "$appdir/usr/lib/$name"
  done < <(ldd "$file" 2>/dev/null || true)
done
# A RUNPATH serves only the file that carries it, so every file outside
# usr/lib that needs one of the copies (a Flutter plug-in library in
# usr/bin/lib, say) learns the way to usr/lib as well.
for file in "${installed[@]}"; do
  [[ $file == "$appdir/usr/lib/"* ]] && continue
  needs_copy=0
  while read -r name; do
    [[ -e $appdir/usr/lib/$name ]] && needs_copy=1
  done < <(readelf -d "$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  ((needs_copy)) || continue
  way=\$ORIGIN/$(realpath --relative-to="$(dirname "$file")" "$appdir/usr/lib")
  # Empty entries (a build tree's padding) would mean the working directory.
  runpath=$(patchelf --print-rpath "$file" | tr -s ':' | sed 's/^://; s/:$//')
  [[ :$runpath: == *":$way:"* ]] || patchelf --set-rpath "${runpath:+$runpath:}$way" "$file"
done
echo "AppDir $appdir: $id $version ($channel), $(find "$appdir/usr/lib" -type f | wc -l) libraries in usr/lib"
