#!/usr/bin/env bash
# The interactive installer and the installed program as a Chinese user sees them, under wine in a
# fresh prefix on a virtual X display (Xvfb), captured as pictures for a person to look at:
#   01-welcome 02-directory 03-components 04-finish       the installer, page by page (Enter)
#   05-program                                            the window of the program that the finish
#                                                         page's "运行 Orvane代理" started
#   06-uninstall-confirm 07-uninstall-keep-data 08-uninstall-done   the uninstaller
# The prefix is a Chinese one (zh_CN locale: wine's own buttons say "是(Y)", "否(N)"), and it gets a
# CJK font the way a Chinese Windows has one: the font file in its Fonts folder,
# SimSun ("宋体", the installer's Chinese font) and Microsoft YaHei substituted by it, and linked
# behind the dialog and caption fonts for characters they lack.
# Beside the pictures it checks what the interactive path does: the pages' install puts the files
# and the Start menu entry in place, the finish page starts the program, and the uninstaller's
# question keeps the profile by default (Enter) while the program's files go.
#
#   tests/packaging/windows_screenshots.sh OUT_DIR VERSION SHOT_DIR
#
# OUT_DIR holds OrvaneProxy-VERSION-setup.exe; the pictures (PNG) go to SHOT_DIR. Needs Xvfb, xwd,
# xdotool and netpbm (scripts/install-deps.sh).
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 OUT_DIR VERSION SHOT_DIR" >&2
  exit 2
fi
version=$2
setup=$(realpath "$1")/OrvaneProxy-$version-setup.exe
mkdir -p "$3"
shots=$(realpath "$3")
rm -f "$shots"/*.png
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
latin_font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

tmp=$(mktemp -d)
xvfb=
prefix_made=
cleanup() {
  [ -z "$prefix_made" ] || wineserver -k >/dev/null 2>&1 || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it to the given descriptor.
exec 3> "$tmp/display"
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
wait_until 30 test -s "$tmp/display" || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$tmp/display")

export HOME=$tmp/home WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A Chinese Windows: wine takes its language and code page from the Unix locale, built here.
mkdir -p "$tmp/locale"
localedef -i zh_CN -f UTF-8 "$tmp/locale/zh_CN.UTF-8" >/dev/null 2>&1 || true
if [ -f "$tmp/locale/zh_CN.UTF-8/LC_CTYPE" ]; then
  export LOCPATH=$tmp/locale
  # (this shell itself may not load it: only the programs it starts need it)
  { export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8; } 2>/dev/null
else
  export LC_ALL=C.UTF-8
fi
# The program draws on the display here (scripts/test.sh gives the other wine tests no window system).
unset WINEQT_QPA_PLATFORM
mkdir -p "$HOME" "$tmp/no-fonts"
# Wine would also offer every font of this machine (through fontconfig); the prefix gets only wine's
# own fonts and the one put into its Fonts folder, as a Windows has only its own. (A colour emoji
# font of this machine, bitmaps without outlines, would even crash Qt's GDI font engine.)
printf '<?xml version="1.0"?>\n<fontconfig><dir>%s</dir><cachedir>%s</cachedir></fontconfig>\n' \
  "$tmp/no-fonts" "$tmp/font-cache" > "$tmp/fonts.conf"
export FONTCONFIG_FILE=$tmp/fonts.conf
prefix_made=1
wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
# A caret that does not blink, so that a page with a text field comes to rest on the screen.
wine reg add 'HKCU\Control Panel\Desktop' /v CursorBlinkRate /d -1 /f >/dev/null 2>&1
# With it a Latin font that also has the symbols of the window's menu ("⚙", "⚖"), which a Windows
# draws from its own Segoe UI Symbol. (Its colour emoji, "📄" and "🔎", have no stand-in here.)
cp "$font" "$latin_font" "$WINEPREFIX/drive_c/windows/Fonts/"
face=$(basename "$font"),'WenQuanYi Micro Hei'
SUBST='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
LINK='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for name in 宋体 SimSun 新宋体 NSimSun 微软雅黑 'Microsoft YaHei' 'Microsoft YaHei UI'; do
  wine reg add "$SUBST" /v "$name" /d 'WenQuanYi Micro Hei' /f >/dev/null
done
for name in Tahoma 'Microsoft Sans Serif' 'MS Shell Dlg' 'MS Shell Dlg 2' 'Segoe UI'; do
  wine reg add "$LINK" /v "$name" /t REG_MULTI_SZ /d "$face" /f >/dev/null
done
wineserver -w
user=$WINEPREFIX/drive_c/users/$(id -un)
inst=$user/AppData/Local/Programs/OrvaneProxy
data=$user/AppData/Roaming/OrvaneProxy

# A profile with a few nodes, so the window shows Chinese names in its list.
mkdir -p "$data"
cat > "$data/profiles.json" <<'JSON'
{
  "proxies": [
    {"id": "a1a1a1a1a1a1", "name": "香港 01 高速", "type": "socks", "server": "hk.proxy.example", "port": 1080},
    {"id": "b2b2b2b2b2b2", "name": "日本 东京 02", "type": "socks", "server": "jp.proxy.example", "port": 1080},
    {"id": "c3c3c3c3c3c3", "name": "新加坡 03", "type": "socks", "server": "sg.proxy.example", "port": 1080}
  ],
  "selected": "a1a1a1a1a1a1",
  "settings": {"auto_connect": false}
}
JSON

# Windows programs run inside one virtual desktop window, which wine draws with frames and
# captions; keys go to the window that has the focus inside it.
desktop() { wine explorer /desktop=OrvaneShots,1440x900 "$@" >> "$tmp/desktop.out" 2>&1 & }
desktop_window() { xdotool search --name 'OrvaneShots - Wine desktop' 2>/dev/null | head -1; }
screen_sum() { xwd -root -silent | md5sum | cut -d' ' -f1; }
# The screen as a PNM picture. Some windows inside the virtual desktop (the message boxes) are X
# windows of their own whose content a dump of the root leaves black: each one that lies wholly on
# the screen is dumped by itself and pasted in at its place, the lowest first.
capture() {
  local out=$1 desk id w h x y
  xwd -root -silent | xwdtopnm > "$out" 2>/dev/null
  desk=$(desktop_window)
  [ -n "$desk" ] || return 0
  xwininfo -children -id "$desk" |
    sed -n 's/^ *\(0x[0-9a-f]*\) "\(.*\)": (.*)  *\([0-9]*\)x\([0-9]*\)+\(-\{0,1\}[0-9]*\)+\(-\{0,1\}[0-9]*\) .*/\1 \3 \4 \5 \6 \2/p' |
    { grep -v ' Default IME$' || true; } | tac |
    while read -r id w h x y _; do
      [ "$w" -gt 1 ] && [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1440 ] && [ $((y + h)) -le 900 ] || continue
      xwd -id "$id" -silent 2>/dev/null | xwdtopnm > "$tmp/window.pnm" 2>/dev/null || continue
      pnmpaste -replace "$tmp/window.pnm" "$x" "$y" "$out" > "$tmp/pasted.pnm" 2>/dev/null && mv "$tmp/pasted.pnm" "$out"
    done
}
# Waits until the screen differs from the last picture and then stays the same for a second,
# then saves it as SHOT_DIR/NAME.png.
shoot() {
  local name=$1 end=$((SECONDS + ${2:-60})) a same=0 b=
  while :; do
    a=$(screen_sum)
    if [ "$a" != "$LAST" ] && [ "$a" = "$b" ]; then
      same=$((same + 1))
      [ "$same" -lt 3 ] || break
    else
      same=0
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      fail "the screen for $name did not settle"
      break
    fi
    b=$a
    sleep 0.4
  done
  capture "$tmp/screen.pnm"
  pnmtopng "$tmp/screen.pnm" > "$shots/$name.png"
  LAST=$(screen_sum)
  echo "picture: $shots/$name.png"
}
press() { # press KEY: to the virtual desktop's focused window
  xdotool windowfocus "$(desktop_window)" key "$1"
}
# The empty desktop first (it ends with the last program in it): each picture is then taken once
# its window has changed the screen.
empty_desktop() {
  desktop
  wait_until 120 eval '[ -n "$(desktop_window)" ]' || { echo "no virtual desktop" >&2; exit 1; }
  LAST=
  shoot desktop 60
  rm -f "$shots/desktop.png"
}

# --- the installer, page by page -------------------------------------------------------------------
empty_desktop
desktop "$setup"
shoot 01-welcome 120
press Return
shoot 02-directory
press Return
shoot 03-components
press Return
check "the pages' install writes the program and the uninstaller" wait_until 120 test -f "$inst/uninstall.exe"
check "Start menu entry" wait_until 30 test -f "$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvane代理.lnk"
shoot 04-finish
# "完成" with "运行 Orvane代理" ticked (the default) starts the program.
press Return
log() { cat "$data"/logs/ov-*.log 2>/dev/null; }
started() { log | grep -qF "Orvane代理 $version 启动"; }
check "the finish page starts the program" wait_until 90 started
shoot 05-program 90
rc=0
wine "$inst/OrvaneProxy.exe" --quit || rc=$?
check "the program quits when asked (--quit)" [ "$rc" -eq 0 ]
wineserver -w

# --- the uninstaller -----------------------------------------------------------------------------
empty_desktop
desktop "$inst/uninstall.exe"
shoot 06-uninstall-confirm 120
press Return
# The question comes once the uninstaller's "OrvaneProxy.exe --quit" has ended.
quit_running() { # an OrvaneProxy.exe of this prefix runs
  local pid
  for pid in $(pgrep -f 'OrvaneProxy\.exe'); do
    tr '\0' '\n' 2>/dev/null < "/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
wait_until 30 quit_running || true
check "the uninstaller's quit request ends" wait_until 60 eval '! quit_running'
shoot 07-uninstall-keep-data
# The question's default answer: keep the profile and logs.
press Return
check "the uninstaller removes the program" wait_until 60 eval '[ ! -e "$inst/OrvaneProxy.exe" ]'
shoot 08-uninstall-done
press Return
wineserver -w
check "no program file left" [ ! -e "$inst" ]
check "the profile is kept (the default answer)" [ -f "$data/profiles.json" ]

if [ "$failures" -ne 0 ]; then
  echo "windows_screenshots: $failures failure(s)" >&2
  exit 1
fi
echo "windows_screenshots: all checks passed; pictures in $shots"
