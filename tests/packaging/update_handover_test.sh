#!/usr/bin/env bash
# The self-update through the real executable up to the hand-over, under wine in a fresh prefix:
#   - a local HTTPS update server (127.0.0.1, a certificate of a test CA made here) serves a
#     manifest signed with a key pair made here (orvane-sign) and the portable zip as the package of
#     a newer version;
#   - the installation is the portable zip unpacked, its OrvaneProxy.exe the test build of the
#     program (tests/update/handover_program.cpp: the real entry point, told the test key and CA,
#     pressing "检查更新" and answering each question with OK);
#   - the check offers the newer version, the download is verified, the window hands over (core
#     stopped, proxy released) and quits, and the update script runs detached.
# The script's steps that wine can run are checked by their traces: its log, copied into the
# installation, the removal of the package and of its stage folder, and an installation that a
# package that could not be unpacked leaves as it was. Waiting for the program by its process,
# ending our executables, unpacking (tar), copying the new files in, starting the new version and
# the script's removal of itself need PowerShell, tar.exe and the cmd of a real Windows; the log
# under wine is printed for the record.
#
#   tests/packaging/update_handover_test.sh OUT_DIR VERSION WINDOWS_BUILD LINUX_BUILD
#
# OUT_DIR holds OrvaneProxy-VERSION-win64.zip; WINDOWS_BUILD has bin/orvane-update-handover.exe,
# LINUX_BUILD bin/orvane-sign. Needs openssl and python3 (the server).
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 OUT_DIR VERSION WINDOWS_BUILD LINUX_BUILD" >&2
  exit 2
fi
version=$2
zip_file=$(realpath "$1")/OrvaneProxy-$version-win64.zip
handover=$(realpath "$3")/bin/orvane-update-handover.exe
sign=$(realpath "$4")/bin/orvane-sign
IFS=. read -r major minor patch <<< "$version"
newer=$major.$minor.$((patch + 1))
# shellcheck source=checks.sh
. "$(dirname "$0")/checks.sh"

tmp=$(mktemp -d)
server=
client=
prefix_made=
cleanup() {
  [ -z "$client" ] || kill -9 "$client" 2>/dev/null || true
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  [ -z "$prefix_made" ] || wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the release: the package of the "newer" version and its signed manifest ---------------------
site=$tmp/site
mkdir -p "$site"
package=OrvaneProxy-$newer-win64.zip
cp "$zip_file" "$site/$package"
(cd "$tmp" && "$sign" keygen >/dev/null)
cat > "$site/latest.json" <<JSON
{
  "windows": {
    "version": "$newer",
    "url": "$package",
    "size": $(stat -c %s "$site/$package"),
    "sha256": "$(sha256sum "$site/$package" | cut -d' ' -f1)",
    "releaseNotes": "测试更新"
  }
}
JSON
"$sign" sign "$site/latest.json" "$tmp/update.key" >/dev/null

# --- a test CA and the server's certificate for 127.0.0.1 ------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 2 \
  -subj "/CN=Orvane update test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
# 127.0.0.1 also as a DNS name: Windows' TLS in libcurl matches the host against DNS names.
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
  > "$tmp/server.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -out "$tmp/server.pem" -days 2 -extfile "$tmp/server.ext" 2>/dev/null

# --- the update server: the site's files over HTTPS on a free loopback port ----------------------
python3 - "$site" "$tmp/server.pem" "$tmp/server.key" "$tmp/port" "$tmp/requests.log" <<'PY' > "$tmp/server.out" 2>&1 &
import functools, http.server, os, ssl, sys
root, cert, key, port_file, request_log = sys.argv[1:]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        with open(request_log, "a") as f:
            f.write((fmt % args) + "\n")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
PY
server=$!
wait_until 30 test -s "$tmp/port" || { echo "the update server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
base=https://127.0.0.1:$(cat "$tmp/port")/

# --- a fresh prefix and the installation ---------------------------------------------------------
fresh_wine_prefix "$tmp"
user=$WINEPREFIX/drive_c/users/$(id -un)
programs=$user/AppData/Local/Programs
inst=$programs/OrvaneProxy
data=$user/AppData/Roaming/OrvaneProxy
# The update's working folder is in the user's temporary folder.
work=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")/ov_update
mkdir -p "$programs" "$data"
unzip -q "$zip_file" -d "$programs"
cp "$handover" "$inst/OrvaneProxy.exe"
before=$(sha256sum "$inst/OrvaneProxy.exe" | cut -d' ' -f1)
cat > "$data/profiles.json" <<JSON
{"proxies": [], "settings": {"update_base": "$base", "auto_connect": false}}
JSON

# --- check, download, hand-over ------------------------------------------------------------------
driver_log=$tmp/driver.log
ORVANE_TEST_UPDATE_KEY=$(tr -d ' \r\n' < "$tmp/update.pub") ORVANE_TEST_CA_FILE=$(winepath -w "$tmp/ca.pem") \
  ORVANE_TEST_DRIVER_LOG=$(winepath -w "$driver_log") wine "$inst/OrvaneProxy.exe" > "$tmp/client.out" 2>&1 &
client=$!
said() { grep -qF "$1" "$driver_log" 2>/dev/null; }
log() { cat "$data"/logs/ov-*.log 2>/dev/null; }
report() {
  echo "--- what the questions said"
  cat "$driver_log" 2>/dev/null || true
  echo "--- the program's log"
  log || true
  echo "--- the server"
  cat "$tmp/server.out" "$tmp/requests.log" 2>/dev/null || true
  echo "--- Windows processes still running"
  pgrep -a -f '\.exe' || true
}
# Each step needs the one before: the first that fails ends the test.
step() { # step DESCRIPTION COMMAND...
  check "$@"
  [ "$failures" -eq 0 ] || { report; echo "update_handover_test: stopped at the failure above" >&2; exit 1; }
}
step "the check offers v$newer" wait_until 120 said "发现新版本 v$newer"
step "the package downloads and matches the signed SHA-256" wait_until 120 said "下载完成"
check "the window handed over (core stopped, proxy released)" wait_until 30 eval 'log | grep -qF "安装更新：停止核心并恢复直连"'
check "then it quit through its normal quit" wait_until 30 eval 'log | grep -qF "用户退出程序，停止核心并恢复直连"'
check "the program's process ended" wait_until 20 eval '! kill -0 "$client" 2>/dev/null'
if kill -0 "$client" 2>/dev/null; then
  kill -9 "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
fi
client=
check "the manifest, its signature and the package came from the update server" eval \
  'grep -q "GET /latest.json " "$tmp/requests.log" && grep -q "GET /latest.json.sig " "$tmp/requests.log" &&
   grep -q "GET /$package " "$tmp/requests.log"'

# --- the update script, as far as wine runs it ---------------------------------------------------
# It runs detached from the program: every process of the prefix ends when it has.
check "the update script ends" timeout 120 wineserver -w
check "the script started and kept its log in the installation" eval 'head -1 "$inst/update.log" | grep -q "==== update"'
check "the script removed the package and its stage folder" eval '[ ! -e "$work/new.zip" ] && [ ! -e "$work/stage" ]'
check "the installation is intact where the package was not unpacked" eval \
  '[ "$(sha256sum "$inst/OrvaneProxy.exe" | cut -d" " -f1)" = "$before" ] && [ -f "$inst/assets/app.ico" ]'
echo "--- the script's log under wine (PowerShell and tar.exe are Windows' own)"
tr -d '\r' < "$inst/update.log" 2>/dev/null | head -40 || true

if [ "$failures" -ne 0 ]; then
  report
  echo "update_handover_test: $failures failure(s)" >&2
  exit 1
fi
echo "update_handover_test: all checks passed"
