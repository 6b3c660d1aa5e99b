#!/usr/bin/env bash
# The Windows packages as a user receives them, under wine in a fresh prefix:
#   - the portable zip holds one top folder with the complete installation, the same files the
#     installer installs;
#   - "setup.exe /S" installs per user into %LOCALAPPDATA%\Programs\OrvaneProxy with the Start menu
#     entry, the desktop shortcut and the Uninstall key (version, publisher, icon, size);
#   - the installed OrvaneProxy.exe starts, connects by itself through the stand-in core (copied in
#     as the core) and points the user's Internet Settings at its port;
#   - a second "setup.exe /S" while it runs quits it through its normal quit (the user's own proxy
#     setting comes back) and installs again;
#   - "uninstall.exe /S" leaves no program file, shortcut, Run value or Uninstall key, keeps the
#     profile and logs (the default), and the user's proxy setting is as it was before the install.
#
#   tests/packaging/windows_packages_test.sh OUT_DIR VERSION STANDIN_CORE
#
# OUT_DIR holds OrvaneProxy-VERSION-setup.exe and OrvaneProxy-VERSION-win64.zip
# (packaging/make-windows-packages.sh); STANDIN_CORE is the build's standin/sing-box.exe.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 OUT_DIR VERSION STANDIN_CORE" >&2
  exit 2
fi
out=$(realpath "$1")
version=$2
standin=$(realpath "$3")
setup=$out/OrvaneProxy-$version-setup.exe
zip_file=$out/OrvaneProxy-$version-win64.zip
# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

tmp=$(mktemp -d)
client=
prefix_made=
cleanup() {
  [ -z "$client" ] || kill -9 "$client" 2>/dev/null || true
  # Only this test's own prefix: a WINEPREFIX inherited from the caller is left alone.
  [ -z "$prefix_made" ] || wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the portable zip ------------------------------------------------------------------------
unzip -Z1 "$zip_file" | sort > "$tmp/zip.txt"
check "the zip has one top folder" [ "$(cut -d/ -f1 "$tmp/zip.txt" | sort -u)" = OrvaneProxy ]
for f in OrvaneProxy/OrvaneProxy.exe OrvaneProxy/Qt6Core.dll OrvaneProxy/libstdc++-6.dll \
  OrvaneProxy/platforms/qwindows.dll OrvaneProxy/imageformats/qico.dll OrvaneProxy/assets/app.ico \
  OrvaneProxy/assets/rules/geoip-cn.srs OrvaneProxy/core/; do
  grep -qxF "$f" "$tmp/zip.txt" || fail "the zip lacks $f"
done
if grep -E '(orvane-(nodes|sign|srs-compile|ui-art)|_tests|standin|sing-box)' "$tmp/zip.txt"; then
  fail "the zip carries build tools, tests or a core"
fi

# --- a fresh prefix, a user's own proxy ----------------------------------------------------------
fresh_wine_prefix "$tmp"
user=$WINEPREFIX/drive_c/users/$(id -un)
inst=$user/AppData/Local/Programs/OrvaneProxy
data=$user/AppData/Roaming/OrvaneProxy
start_menu=$user/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs
INTERNET='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
UNINSTALL='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvaneProxy'
wine reg add "$INTERNET" /v ProxyServer /d proxy.corp.example:3128 /f >/dev/null
wine reg add "$INTERNET" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
reg_value() { # reg_value KEY NAME: the value's data, or nothing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
proxy_view() { printf '%s %s' "$(reg_value "$INTERNET" ProxyEnable)" "$(reg_value "$INTERNET" ProxyServer)"; }
before=$(proxy_view)
check "the user's own proxy is set" [ "$before" = "0x1 proxy.corp.example:3128" ]

# --- install -------------------------------------------------------------------------------------
rc=0
wine "$setup" /S || rc=$?
check "setup /S succeeds" [ "$rc" -eq 0 ]
(cd "$inst" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \) | sed 's|^|OrvaneProxy/|' | sort) \
  > "$tmp/installed.txt"
check "the installation is the zip's content plus the uninstaller" \
  diff <(grep -vxF OrvaneProxy/uninstall.exe "$tmp/installed.txt") <(grep -vxF OrvaneProxy/ "$tmp/zip.txt")
check "Start menu entry" [ -f "$start_menu/Orvane代理.lnk" ]
check "desktop shortcut" [ -f "$user/Desktop/Orvane代理.lnk" ]
check "Uninstall key: version" [ "$(reg_value "$UNINSTALL" DisplayVersion)" = "$version" ]
check "Uninstall key: uninstaller" [ -n "$(reg_value "$UNINSTALL" QuietUninstallString)" ]
check "Uninstall key: icon" [ -n "$(reg_value "$UNINSTALL" DisplayIcon)" ]
check "Uninstall key: size" [ -n "$(reg_value "$UNINSTALL" EstimatedSize)" ]
check "Uninstall key: publisher" [ -n "$(reg_value "$UNINSTALL" Publisher)" ]

# --- the installed program connects by itself through the stand-in core ---------------------------
cp "$standin" "$inst/core/sing-box.exe"
# The stand-in is a Qt program of ours: it loads the runtime libraries the installation carries
# beside the main program (Windows looks for them beside the core's own file, not its parent's).
for dll in Qt6Core.dll Qt6Network.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$inst/$dll" "$inst/core/"
done
port() { shuf -i 20000-59999 -n 1; }
mixed=$(port)
mkdir -p "$data"
cat > "$data/profiles.json" <<JSON
{
  "proxies": [{"id": "5a5a5a5a5a5a", "name": "本地 socks", "type": "socks", "server": "127.0.0.1", "port": $(port)}],
  "selected": "5a5a5a5a5a5a",
  "settings": {"mixed_port": $mixed, "api_port": $(port), "auto_connect": true,
               "rules": {"ads": false, "cn_direct": false, "streaming": false, "lan": false, "privacy": false}}
}
JSON
log() { cat "$data"/logs/ov-*.log 2>/dev/null; }
logged() { log | grep -qF "$1"; }
wine "$inst/OrvaneProxy.exe" > "$tmp/client.out" 2>&1 &
client=$!
check "the installed program starts with version $version" wait_until 90 logged "Orvane代理 $version 启动"
connected() { [ "$(proxy_view)" = "0x1 127.0.0.1:$mixed" ]; }
check "it connects by itself and sets the system proxy" wait_until 90 connected

# --- installing again while it runs quits it first ------------------------------------------------
rc=0
wine "$setup" /S || rc=$?
check "a second setup /S succeeds" [ "$rc" -eq 0 ]
check "the running program has ended" wait_until 30 eval '! kill -0 "$client" 2>/dev/null'
client=
check "it ended through its normal quit" logged "用户退出程序，停止核心并恢复直连"
check "the user's proxy is back" [ "$(proxy_view)" = "$before" ]
check "the program is installed again" [ -f "$inst/OrvaneProxy.exe" ]
check "the profile is kept" grep -q 5a5a5a5a5a5a "$data/profiles.json"

# --- uninstall -----------------------------------------------------------------------------------
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Orvane代理' /d "\"C:\\users\\$(id -un)\\AppData\\Local\\Programs\\OrvaneProxy\\OrvaneProxy.exe\"" /f >/dev/null
run_value() { grep -q '^"Orvane\\x4ee3\\x7406"=' "$WINEPREFIX/user.reg"; }
wineserver -w
check "the Run value is set (as the program's autostart does)" run_value
rc=0
wine "$inst/uninstall.exe" /S || rc=$?
# The uninstaller runs on from a copy in the temporary folder: wait for every process of the prefix.
wineserver -w
check "uninstall /S succeeds" [ "$rc" -eq 0 ]
check "no program file left" [ ! -e "$inst" ]
check "no Start menu entry left" [ ! -e "$start_menu/Orvane代理.lnk" ]
check "no desktop shortcut left" [ ! -e "$user/Desktop/Orvane代理.lnk" ]
check "no Uninstall key left" eval '! wine reg query "$UNINSTALL" >/dev/null 2>&1'
check "no Run value left" eval '! run_value'
check "the profile and logs are kept" [ -f "$data/profiles.json" ]
check "the user's proxy as before the install" [ "$(proxy_view)" = "$before" ]

if [ "$failures" -ne 0 ]; then
  echo "--- the program's log"
  log || true
  echo "windows_packages_test: $failures failure(s)" >&2
  exit 1
fi
echo "windows_packages_test: all checks passed"
