#!/usr/bin/env bash
# Lays out the complete installation of a build in a folder, as a user receives it: the program
# (it is also the guard: "OrvaneProxy --guard"), on Windows the Qt and mingw runtime DLLs and the
# Qt plugins beside it, the artwork and rule sets under assets/, and core/ (empty unless a core
# file is given). The same layout serves the portable zip, the installer, the .deb and the update.
#
#   packaging/stage.sh BUILD_DIR DEST [CORE_FILE]
#
# BUILD_DIR is a configured and built CMake build folder (its bin/ holds the program); DEST must
# not exist yet. Tools, tests and the stand-in core of the build are left out.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR DEST [CORE_FILE]" >&2
  exit 2
fi
bin=$1/bin
dest=$2
core=${3:-}
if [ -e "$dest" ]; then
  echo "$0: $dest exists already" >&2
  exit 1
fi
if [ -f "$bin/OrvaneProxy.exe" ]; then
  exe=OrvaneProxy.exe core_name=sing-box.exe
elif [ -f "$bin/OrvaneProxy" ]; then
  exe=OrvaneProxy core_name=sing-box
else
  echo "$0: no OrvaneProxy program in $bin" >&2
  exit 1
fi
for needed in "$bin/assets/app.ico" "$bin/assets/app.png" "$bin/assets/rules"; do
  [ -e "$needed" ] || { echo "$0: $needed is missing (build the whole program first)" >&2; exit 1; }
done

mkdir -p "$dest/core"
cp -p "$bin/$exe" "$dest/"
if [ "$exe" = OrvaneProxy.exe ]; then
  # What cmake/OrvaneWindowsDeploy.cmake copied beside the executable: the runtime DLLs (the
  # libraries of our own are linked statically) and the Qt plugins.
  cp -p "$bin"/*.dll "$dest/"
  for plugins in platforms styles imageformats; do
    [ -d "$bin/$plugins" ] && cp -pr "$bin/$plugins" "$dest/"
  done
fi
cp -pr "$bin/assets" "$dest/"
if [ -n "$core" ]; then
  install -m 755 "$core" "$dest/core/$core_name"
fi
