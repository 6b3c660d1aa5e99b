#!/usr/bin/env bash
# Adds the program to the user's application menu (no root needed): a .desktop file under
# ~/.local/share/applications and the icon under ~/.local/share/icons. Argument: the build's bin
# folder (default build/release/bin). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
bin_dir="$(cd "${1:-build/release/bin}" && pwd)"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
icon_dir="$data_home/icons/hicolor/256x256/apps"
app_dir="$data_home/applications"
mkdir -p "$icon_dir" "$app_dir"
install -m 644 "$bin_dir/assets/app.png" "$icon_dir/orvane-proxy.png"
exe="$bin_dir/OrvaneProxy"

# One argument of an Exec key, quoted so that any folder name reads back as it is. Two layers
# apply, in this order when the file is read: the escapes of a string value (a backslash is
# written "\\", a tab, line feed or carriage return "\t", "\n", "\r"), then the quoting of the Exec
# key (inside double quotes, '"', '`', '$' and '\' take a backslash). A literal '%' is written
# "%%". So a '$' in the path appears as "\\$" in the file and a backslash as four of them.
exec_arg() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\`/\\\`}
  s=${s//\$/\\\$}
  s=${s//%/%%}
  s=${s//\\/\\\\}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  printf '"%s"' "$s"
}
exec_quoted="$(exec_arg "$exe")"
cat > "$app_dir/orvane-proxy.desktop.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Orvane Proxy
Name[zh_CN]=Orvane代理
Comment=Proxy client
Comment[zh_CN]=代理客户端
Exec=$exec_quoted
Icon=orvane-proxy
Terminal=false
Categories=Network;
StartupWMClass=OrvaneProxy
DESKTOP
mv "$app_dir/orvane-proxy.desktop.tmp" "$app_dir/orvane-proxy.desktop"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$app_dir" || true
