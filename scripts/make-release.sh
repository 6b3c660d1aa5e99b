#!/usr/bin/env bash
# Makes the release files of one version (see docs/updates.md, "Making a release"):
#   OrvaneProxy-{version}-win64.zip   portable package, also the update's package
#   OrvaneProxy-{version}-setup.exe   Windows installer
#   orvane-proxy_{version}_{arch}.deb Debian package
#   latest.json, latest.json.sig      the update manifest, signed
#
#   scripts/make-release.sh VERSION --key update.key [options]
#     --notes TEXT          release notes shown in the update question (UTF-8)
#     --notes-file FILE     the same, from a file
#     --min-version V       older running versions must update
#     --force               the update is mandatory
#     --days N              how long the signed manifest stays valid (orvane-sign's default otherwise)
#     --pub update.pub      verify the signature afterwards with this public key
#     --core-win FILE       sing-box.exe to put into the Windows packages' core/
#     --core-linux FILE     sing-box to put into the .deb's core/
#     --windows-build DIR   the Windows cross build (default build/mingw/build, as scripts/test.sh
#                           makes it; build it first, e.g. ORVANE_SKIP="format asan qt5 fuzz" scripts/test.sh)
#     --linux-build DIR     the Linux release build, configured and built here (default build/package)
#     --no-build            take the Linux build as it is (it must hold the program and orvane-sign)
#     --out DIR             where the files go (default build/release-files/VERSION)
#
# VERSION must be the project() version in CMakeLists.txt, the one place the version is set: the
# script refuses a mismatch, and so does the installer (against the executable's version resource).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
usage() { sed -n '2,26p' "$0" >&2; exit 2; }
[ $# -ge 1 ] || usage
version=$1
shift
key= notes= min_version= force= days= pub= core_win= core_linux= no_build=
win_build=$ROOT/build/mingw/build
linux_build=$ROOT/build/package
out=
while [ $# -gt 0 ]; do
  case $1 in
    --key) key=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --notes-file) notes=$(cat "$2"); shift 2 ;;
    --min-version) min_version=$2; shift 2 ;;
    --force) force=1; shift ;;
    --days) days=$2; shift 2 ;;
    --pub) pub=$2; shift 2 ;;
    --core-win) core_win=$2; shift 2 ;;
    --core-linux) core_linux=$2; shift 2 ;;
    --windows-build) win_build=$2; shift 2 ;;
    --linux-build) linux_build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-build) no_build=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$key" ] || { echo "make-release: --key update.key is required (the manifest must be signed)" >&2; exit 2; }
[ -f "$key" ] || { echo "make-release: no key file $key" >&2; exit 1; }
key=$(realpath "$key")
out=${out:-$ROOT/build/release-files/$version}
. packaging/version.sh

source_version=$(sed -n 's/^project(OrvaneProxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$source_version" != "$version" ]; then
  echo "make-release: CMakeLists.txt says $source_version, not $version: set the version there first" >&2
  exit 1
fi

# Linux: a release build of the program, its artwork and rule sets, and the signing tool.
if [ -z "$no_build" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF \
    -DORVANE_UNITY_PROGRAM=ON >/dev/null
  cmake --build "$linux_build" --target orvane-proxy orvane_ui_art orvane_rule_sets orvane-sign
fi
for b in "$linux_build" "$win_build"; do
  built=$(project_version "$b")
  if [ "$built" != "$version" ]; then
    echo "make-release: $b was configured for $built, not $version (build it again)" >&2
    exit 1
  fi
done

rm -rf "$out"
mkdir -p "$out"
packaging/make-windows-packages.sh "$win_build" "$out" ${core_win:+"$core_win"}
packaging/make-deb.sh "$linux_build" "$out" ${core_linux:+"$core_linux"}

zip_name=OrvaneProxy-$version-win64.zip
json_text() { # a JSON string literal
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

# ---- The manifest's fields (docs/updates.md, "The manifest"). ----------------------------------
# Only the Windows entry carries a version and a package: a Linux installation from the .deb is
# updated through its package, and a top-level version without a Linux package would offer Linux
# clients an update they cannot download. The issue and expiry times are not written here:
# orvane-sign stamps them when it signs.
write_manifest() {
  local size sha
  size=$(stat -c %s "$out/$zip_name")
  sha=$(sha256sum "$out/$zip_name" | cut -d' ' -f1)
  {
    printf '{\n  "windows": {\n'
    printf '    "version": %s,\n' "$(json_text "$version")"
    printf '    "url": %s,\n' "$(json_text "$zip_name")"
    printf '    "size": %s,\n' "$size"
    printf '    "sha256": %s' "$(json_text "$sha")"
    [ -z "$notes" ] || printf ',\n    "releaseNotes": %s' "$(json_text "$notes")"
    [ -z "$force" ] || printf ',\n    "forceUpdate": true'
    [ -z "$min_version" ] || printf ',\n    "minVersion": %s' "$(json_text "$min_version")"
    printf '\n  }\n}\n'
  } > "$out/latest.json"
}
# -------------------------------------------------------------------------------------------------
write_manifest

sign=$linux_build/bin/orvane-sign
"$sign" sign "$out/latest.json" "$key" ${days:+--days "$days"}
if [ -n "$pub" ]; then
  "$sign" verify "$out/latest.json" "$pub"
fi
echo "release $version in $out:"
ls -l "$out"
