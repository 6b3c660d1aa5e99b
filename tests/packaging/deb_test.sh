#!/usr/bin/env bash
# The Debian package as a user receives it: lintian finds no errors; the control data names the
# version and the libraries' packages; the files are where the menu and the shell look; unpacked
# with dpkg-deb -x, the program starts from it (offscreen), finds its assets beside itself, writes
# its start-up entry with the package's version, and "orvane-proxy --quit" ends it through its quit
# with the user's own proxy setting as it was.
#
#   tests/packaging/deb_test.sh PACKAGE.deb VERSION
#
# Everything runs in a temporary folder with an isolated settings store (GSETTINGS_BACKEND=keyfile),
# so the machine's own proxy settings are never touched.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 PACKAGE.deb VERSION" >&2
  exit 2
fi
deb=$(realpath "$1")
version=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# Waits for a condition, up to a deadline in seconds.
wait_until() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

tmp=$(mktemp -d)
client=
cleanup() {
  [ -z "$client" ] || kill -9 "$client" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# lintian: errors fail the test; warnings and notes are shown.
if lintian --fail-on error --tag-display-limit 0 "$deb" > "$tmp/lintian.txt" 2>&1; then
  pass "lintian: no errors"
else
  fail "lintian reports errors"
fi
cat "$tmp/lintian.txt"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] && pass "version $version" ||
  fail "control Version is $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt6widgets6 libqt6network6 libcurl4 libyaml-0-2 libsodium23 qt6-qpa-plugins; do
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] || fail "Depends lacks $package: $depends"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for f in usr/lib/orvane-proxy/OrvaneProxy usr/lib/orvane-proxy/assets/app.ico usr/lib/orvane-proxy/assets/rules/geoip-cn.srs \
  usr/share/applications/orvane-proxy.desktop usr/share/icons/hicolor/256x256/apps/orvane-proxy.png \
  usr/share/doc/orvane-proxy/copyright; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ "$(readlink -f "$root/usr/bin/orvane-proxy")" = "$root/usr/lib/orvane-proxy/OrvaneProxy" ] ||
  fail "/usr/bin/orvane-proxy does not lead to the program"
if desktop-file-validate "$root/usr/share/applications/orvane-proxy.desktop"; then
  pass "menu entry valid"
else
  fail "menu entry invalid"
fi

# The program from the unpacked package, as a user starts it from the menu or the shell.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run GSETTINGS_BACKEND=keyfile
export QT_QPA_PLATFORM=offscreen
unset APPDATA
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
gsettings set org.gnome.system.proxy mode 'manual'
gsettings set org.gnome.system.proxy.http host 'proxy.corp.example'
gsettings set org.gnome.system.proxy.http port 3128
proxy_view() {
  printf '%s %s %s' "$(gsettings get org.gnome.system.proxy mode)" \
    "$(gsettings get org.gnome.system.proxy.http host)" "$(gsettings get org.gnome.system.proxy.http port)"
}
before=$(proxy_view)
log_dir=$XDG_CONFIG_HOME/OrvaneProxy/logs
started() { grep -qs "Orvane代理 $version 启动" "$log_dir"/ov-*.log; }
quit_logged() { grep -qs "用户退出程序，停止核心并恢复直连" "$log_dir"/ov-*.log; }
"$root/usr/bin/orvane-proxy" > "$tmp/client.out" 2>&1 &
client=$!
if wait_until 60 started; then
  pass "the program started and logged version $version"
else
  fail "no start-up entry with version $version"
  cat "$tmp/client.out" "$log_dir"/ov-*.log 2>/dev/null || true
fi
rc=0
timeout 60 "$root/usr/bin/orvane-proxy" --quit || rc=$?
[ "$rc" -eq 0 ] && pass "--quit answered" || fail "--quit ended with $rc"
client_rc=0
wait_until 20 eval '! kill -0 "$client" 2>/dev/null' || fail "the program did not end after --quit"
wait "$client" || client_rc=$?
client=
[ "$client_rc" -eq 0 ] || fail "the program ended with $client_rc"
quit_logged && pass "quit through the normal quit" || fail "no quit entry in the log"
[ "$(proxy_view)" = "$before" ] && pass "the user's proxy as before" || fail "proxy now $(proxy_view), was $before"

if [ "$failures" -ne 0 ]; then
  echo "deb_test: $failures failure(s)" >&2
  exit 1
fi
echo "deb_test: all checks passed"
