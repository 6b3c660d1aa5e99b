#!/usr/bin/env bash
# Builds the Windows packages of a cross build (scripts/test.sh's build/mingw/build):
#   OUT_DIR/OrvaneProxy-{version}-win64.zip   the portable package, also the update's package: one
#                                             top folder "OrvaneProxy" with the complete installation
#   OUT_DIR/OrvaneProxy-{version}-setup.exe   the installer (packaging/windows/installer.nsi)
#
#   packaging/make-windows-packages.sh BUILD_DIR OUT_DIR [CORE_FILE]
#
# CORE_FILE, when given, goes into both as core/sing-box.exe. Needs zip and makensis (Debian's nsis).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/version.sh"
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR [CORE_FILE]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
core=${3:+$(realpath "$3")}
version=$(project_version "$build")
[ -f "$build/bin/OrvaneProxy.exe" ] || { echo "$0: $build is not a Windows build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/stage.sh" "$build" "$work/OrvaneProxy" ${core:+"$core"}

zip_file=$out/OrvaneProxy-$version-win64.zip
setup_file=$out/OrvaneProxy-$version-setup.exe
rm -f "$zip_file" "$setup_file"
# -X: no extra Unix attributes; the folder entries (core/ included) go in as well.
(cd "$work" && zip -q -r -X -9 "$zip_file" OrvaneProxy)
makensis -V2 -INPUTCHARSET UTF8 -DSTAGE="$work/OrvaneProxy" -DVERSION="$version" -DOUTFILE="$setup_file" \
  "$here/windows/installer.nsi"
echo "$zip_file"
echo "$setup_file"
