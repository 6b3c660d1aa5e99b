#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test. Safe to run again:
# packages already present are skipped without touching the package lists.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang clang-format lld libclang-rt-14-dev
  # scripts/test.sh ends what its background steps started with pgrep
  procps
  # libraries
  qt6-base-dev qt6-base-dev-tools qtbase5-dev nlohmann-json3-dev libcurl4-openssl-dev libyaml-dev zlib1g-dev libzip-dev libglib2.0-dev libsodium-dev
  # the core manager unpacks the core's release archives (zip, tar.gz)
  libarchive-dev
  # GNOME proxy settings schema and the gsettings tool (Linux system proxy)
  gsettings-desktop-schemas libglib2.0-bin
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev xvfb xauth microsocks tinyproxy openssl libssl-dev
  # the update script unpacks with unzip; its tests pack with zip
  zip unzip
  # the desktop-entry checker (the test of scripts/install-desktop-entry.sh)
  desktop-file-utils
  # a CJK font, so offscreen screenshots of the Chinese UI show text; a Latin one, which the
  # Windows build's window tests are given with it (Windows' offscreen platform has no fonts of its own)
  fonts-wqy-microhei fonts-dejavu-core
  # the symbols of some labels ("🔎", "📄"), on Linux desktops and in the Windows window tests
  fonts-noto-color-emoji
  # Windows cross build, its tests run under wine
  g++-mingw-w64-x86-64 wine wine64
  # Windows build: zlib for mingw, the unpacking of Debian source packages (scripts/build-win-deps.sh)
  libz-mingw-w64-dev
  dpkg-dev xz-utils
  # libsodium's source package carries no generated configure script
  autoconf automake libtool
  # the packages: the Windows installer (makensis), the .deb's checker; the release test reads the
  # manifest with python3
  nsis lintian python3
  # pictures of the installer and the installed window under wine: a screen dump, keys for the
  # installer's pages, the dump's conversion to PNG
  x11-apps xdotool netpbm
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
