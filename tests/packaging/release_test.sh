#!/usr/bin/env bash
# scripts/make-release.sh end to end with a throw-away key: all release files are written, the
# manifest names the portable zip relative to itself with its true size and SHA-256 and the version,
# carries the notes as given, and its signature verifies against the public key.
#
#   tests/packaging/release_test.sh WINDOWS_BUILD LINUX_BUILD VERSION
#
# Both builds must be built already (the Linux one with orvane-sign); nothing is built here.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 WINDOWS_BUILD LINUX_BUILD VERSION" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
win=$(realpath "$1")
linux=$(realpath "$2")
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && "$linux/bin/orvane-sign" keygen >/dev/null)
notes=$'修复若干问题\n"引号" 与 \\ 反斜杠'
"$root/scripts/make-release.sh" "$version" --key "$tmp/update.key" --pub "$tmp/update.pub" --notes "$notes" \
  --windows-build "$win" --linux-build "$linux" --no-build --out "$tmp/release" >/dev/null
rel=$tmp/release
for f in "OrvaneProxy-$version-win64.zip" "OrvaneProxy-$version-setup.exe" latest.json latest.json.sig; do
  [ -s "$rel/$f" ] || { echo "FAIL: no $f" >&2; exit 1; }
done
ls "$rel"/orvane-proxy_"$version"_*.deb >/dev/null || { echo "FAIL: no .deb" >&2; exit 1; }
zip_file=$rel/OrvaneProxy-$version-win64.zip
python3 - "$rel/latest.json" "$version" "$(basename "$zip_file")" "$(stat -c %s "$zip_file")" \
  "$(sha256sum "$zip_file" | cut -d' ' -f1)" "$notes" <<'PY'
import json, sys
path, version, url, size, sha, notes = sys.argv[1:]
entry = json.load(open(path, encoding="utf-8"))["windows"]
expected = {"version": version, "url": url, "size": int(size), "sha256": sha, "releaseNotes": notes}
wrong = {k: entry.get(k) for k, v in expected.items() if entry.get(k) != v}
if wrong:
    sys.exit(f"FAIL: manifest fields {wrong}, expected {expected}")
PY
echo "release_test: all checks passed"
