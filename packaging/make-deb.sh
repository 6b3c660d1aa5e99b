#!/usr/bin/env bash
# Builds the Debian package of a Linux build: OUT_DIR/orvane-proxy_{version}_{arch}.deb
#
#   packaging/make-deb.sh BUILD_DIR OUT_DIR [CORE_FILE]
#
# The installation goes to /usr/lib/orvane-proxy (the program finds assets/ and core/ beside its
# executable), with /usr/bin/orvane-proxy, the menu entry, the icon, the manual page and the
# copyright file where Debian policy puts them (/opt is for add-on software that Debian's own
# packages must not use: lintian reports it as an error). The dependencies are the Debian packages
# of the libraries the program links (dpkg-shlibdeps) and Qt's platform plugins. CORE_FILE, when
# given, goes in as core/sing-box. Needs dpkg-dev (dpkg-shlibdeps) and binutils (strip).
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
arch=$(dpkg --print-architecture)
[ -f "$build/bin/OrvaneProxy" ] || { echo "$0: $build is not a Linux build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
lib=$root/usr/lib/orvane-proxy
mkdir -p "$root/usr/lib"
"$here/stage.sh" "$build" "$lib" ${core:+"$core"}
# Release files carry no debug information; the dynamic symbol table (crash reports' call trails)
# stays.
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$lib/OrvaneProxy"
# The core folder is where a core goes beside the program; the package itself may carry none.
[ -n "$(ls -A "$lib/core")" ] || rmdir "$lib/core"

mkdir -p "$root/usr/bin" "$root/usr/share/applications" "$root/usr/share/icons/hicolor/256x256/apps" \
  "$root/usr/share/doc/orvane-proxy" "$root/usr/share/man/man1"
ln -s ../lib/orvane-proxy/OrvaneProxy "$root/usr/bin/orvane-proxy"
install -m 644 "$here/linux/orvane-proxy.desktop" "$root/usr/share/applications/orvane-proxy.desktop"
install -m 644 "$lib/assets/app.png" "$root/usr/share/icons/hicolor/256x256/apps/orvane-proxy.png"
install -m 644 "$here/linux/copyright" "$root/usr/share/doc/orvane-proxy/copyright"
gzip -9n < "$here/linux/orvane-proxy.1" > "$root/usr/share/man/man1/orvane-proxy.1.gz"
date_rfc=$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(stat -c %Y "$build/CMakeCache.txt")}")
printf 'orvane-proxy (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Orvane Proxy developers <releases@orvane-proxy.example>  %s\n' \
  "$version" "$version" "$date_rfc" | gzip -9n > "$root/usr/share/doc/orvane-proxy/changelog.gz"
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod go-w {} +
find "$lib/assets" "$root/usr/share" -type f -exec chmod 644 {} +

# The libraries' packages, as dpkg-shlibdeps reads them from the program's ELF dependencies.
mkdir -p "$work/shlibs/debian"
printf 'Source: orvane-proxy\n\nPackage: orvane-proxy\nArchitecture: any\n' > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$lib/OrvaneProxy" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "$0: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# Qt loads its platform plugins (xcb, wayland) at run time; they are a package of their own.
qpa=qt6-qpa-plugins
ldd "$lib/OrvaneProxy" | grep -q 'libQt5' && qpa=libqt5gui5
depends="$depends, $qpa"

mkdir -p "$root/DEBIAN"
installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: orvane-proxy
Version: $version
Architecture: $arch
Maintainer: Orvane Proxy developers <releases@orvane-proxy.example>
Installed-Size: $installed_size
Depends: $depends
Section: net
Priority: optional
Homepage: https://orvane-proxy.example/
Description: desktop proxy client with a Chinese user interface
 Orvane Proxy (Orvane代理) collects proxy nodes from share links, files and
 subscriptions, runs the sing-box core with a configuration generated from
 the profile, points the system proxy at the core's local port, switches
 nodes, measures latency and keeps daily logs.
 .
 The sing-box core is not included: the program looks for it in
 /usr/lib/orvane-proxy/core, in the user's data folder and on PATH.
CONTROL
(cd "$root" && find usr -type f -exec md5sum {} + | sort -k2) > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$out/orvane-proxy_${version}_${arch}.deb
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
