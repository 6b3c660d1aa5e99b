#!/usr/bin/env bash
# Builds the C libraries the Windows program links statically, from Debian's own source packages,
# with the mingw-w64 cross compilers:
#   libcurl  HTTP(S) only, TLS through Schannel (Windows' own), no other libraries;
#   libyaml  the YAML parser of subscription files;
#   libsodium  signatures and hashes of the self-update (autotools; a CMake package file is written
#              for it, as vcpkg names it: unofficial-sodium::sodium);
#   libzip   the diagnostics bundle, deflate only, with the mingw zlib of libz-mingw-w64-dev;
#   OpenSSL  libcrypto and libssl for the tests' local HTTPS server only (the program itself uses
#            Schannel through libcurl); static, without the parts the server does not need.
# Adds the header-only nlohmann-json from Debian's package, so the cross build never looks into the
# host's /usr/include.
#
#   scripts/build-win-deps.sh OUT     OUT/prefix gets include/, lib/ and the CMake package files.
#
# The machine's apt sources carry binary packages only: a private apt setup under OUT derives a
# deb-src entry from the machine's own deb822 file, so nothing outside OUT changes. The result is
# reused while this script and the source versions stay the same; compiles go through ccache.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:?usage: build-win-deps.sh OUT}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
PREFIX=$OUT/prefix
JOBS=${JOBS:-2}
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
PACKAGES=(curl libyaml libsodium libzip openssl)

stamp_key() { cat "$0" "$TOOLCHAIN" | sha256sum | cut -c1-16; }
KEY=$(stamp_key)
if [ -f "$PREFIX/.built" ] && [ "$(cat "$PREFIX/.built")" = "$KEY" ]; then
  echo "Windows libraries: up to date in $PREFIX"
  exit 0
fi

# --- sources: a private apt configuration with deb-src entries --------------------------------
APT=$OUT/apt
mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/cache/archives/partial" "$OUT/src"
found=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # Only the Debian archive entries (those signed by Debian's own keyring); others are left out.
  grep -q 'debian-archive-keyring' "$f" || continue
  sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$APT/sources.list.d/$(basename "$f")"
  found=1
done
if [ "$found" -eq 0 ]; then
  echo "build-win-deps: no Debian deb822 source file in /etc/apt/sources.list.d" >&2
  exit 1
fi
apt_opts=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$APT/sources.list.d"
  -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)"
)
if [ -z "$(ls "$APT/lists" | grep -i sources || true)" ] || [ -n "${ORVANE_APT_REFRESH:-}" ]; then
  apt-get "${apt_opts[@]}" -qq update
fi

src_dir() { # newest unpacked source folder of a package
  find "$OUT/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | sort -V | tail -1
}
# The newest version the archive lists, or the next one when a mirror does not carry it yet.
for p in "${PACKAGES[@]}"; do
  fetched=0
  for ver in $(apt-cache "${apt_opts[@]}" showsrc "$p" | awk '/^Version:/{print $2}' | sort -rV); do
    upstream=${ver#*:}
    upstream=${upstream%-*}
    if [ -d "$OUT/src/$p-$upstream" ] ||
      (cd "$OUT/src" && apt-get "${apt_opts[@]}" -qq source "$p=$ver" >/dev/null 2>&1); then
      fetched=1
      break
    fi
    echo "build-win-deps: $p $ver could not be fetched, trying an older version" >&2
  done
  [ "$fetched" -eq 1 ] || { echo "build-win-deps: no source of $p could be fetched" >&2; exit 1; }
done
CURL_SRC=$(src_dir curl)
YAML_SRC=$(src_dir libyaml)
SODIUM_SRC=$(src_dir libsodium)
ZIP_SRC=$(src_dir libzip)
SSL_SRC=$(src_dir openssl)
for d in "$CURL_SRC" "$YAML_SRC" "$SODIUM_SRC" "$ZIP_SRC" "$SSL_SRC"; do
  [ -d "$d" ] || { echo "build-win-deps: sources missing" >&2; exit 1; }
done

# --- builds ----------------------------------------------------------------------------------
rm -rf "$PREFIX"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN"
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF)
if command -v ccache >/dev/null; then
  common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

rm -rf "$OUT/build-yaml"
cmake -S "$YAML_SRC" -B "$OUT/build-yaml" "${common[@]}" -DINSTALL_CMAKE_DIR=lib/cmake/yaml >/dev/null
cmake --build "$OUT/build-yaml" -j "$JOBS" --target install >/dev/null

rm -rf "$OUT/build-curl"
cmake -S "$CURL_SRC" -B "$OUT/build-curl" "${common[@]}" \
  -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNIX_SOCKETS=OFF >/dev/null
cmake --build "$OUT/build-curl" -j "$JOBS" --target install >/dev/null

rm -rf "$OUT/build-zip"
cmake -S "$ZIP_SRC" -B "$OUT/build-zip" "${common[@]}" -DZLIB_USE_STATIC_LIBS=ON \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
cmake --build "$OUT/build-zip" -j "$JOBS" --target install >/dev/null

# libsodium builds with autotools, out of tree; its hand-tuned code paths stay on (runtime CPU checks).
triple=x86_64-w64-mingw32
cc="$triple-gcc-posix"
command -v ccache >/dev/null && cc="ccache $cc"
if [ ! -x "$SODIUM_SRC/configure" ]; then   # Debian's source carries configure.ac only
  (cd "$SODIUM_SRC" && autoreconf -fi >/dev/null 2>&1)
fi
rm -rf "$OUT/build-sodium"
mkdir -p "$OUT/build-sodium"
(cd "$OUT/build-sodium" &&
  "$SODIUM_SRC/configure" -q --host=$triple --prefix="$PREFIX" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-pie CC="$cc" CFLAGS="-O2" >/dev/null &&
  make -s -j "$JOBS" install >/dev/null)
mkdir -p "$PREFIX/lib/cmake/unofficial-sodium"
cat > "$PREFIX/lib/cmake/unofficial-sodium/unofficial-sodiumConfig.cmake" <<'CMAKE'
# libsodium, static, for mingw-w64 (written by scripts/build-win-deps.sh).
get_filename_component(_sodium_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET unofficial-sodium::sodium)
  add_library(unofficial-sodium::sodium STATIC IMPORTED)
  set_target_properties(unofficial-sodium::sodium PROPERTIES
    IMPORTED_LOCATION "${_sodium_prefix}/lib/libsodium.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_sodium_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES advapi32)
endif()
unset(_sodium_prefix)
CMAKE

# OpenSSL for the test server: TLS 1.2/1.3 with EC and RSA certificates, X.509 writing, PEM. No
# assembly, no engines or provider modules, no old ciphers or protocols; only the libraries, at -O1
# (a test server needs no more speed, and it compiles faster).
ssl_started=$SECONDS
rm -rf "$OUT/build-ssl"
mkdir -p "$OUT/build-ssl"
(cd "$OUT/build-ssl" &&
  CC="$cc" AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    perl "$SSL_SRC/Configure" mingw64 --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" \
    no-shared no-tests no-module no-engine no-legacy no-dso no-asm no-async no-autoload-config \
    no-comp no-ct no-cms no-ocsp no-ts no-srp no-psk no-ssl3 no-dtls no-sctp no-srtp no-ui-console \
    no-aria no-bf no-blake2 no-camellia no-cast no-des no-dh no-dsa no-idea no-md4 no-mdc2 no-ocb no-rc2 \
    no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool \
    no-gost no-cmac no-poly1305 no-chacha no-ec2m no-padlockeng no-capieng no-deprecated -O1 >/dev/null &&
  make -s -j "$JOBS" build_libs >/dev/null &&
  make -s install_dev >/dev/null)
echo "OpenSSL for the test server: $((SECONDS - ssl_started)) s"

# Header-only JSON library: Debian's headers and package files, relocated under the prefix.
mkdir -p "$PREFIX/include" "$PREFIX/share/cmake"
cp -r /usr/include/nlohmann "$PREFIX/include/"
cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"

rm -rf "$OUT/build-yaml" "$OUT/build-curl" "$OUT/build-zip" "$OUT/build-sodium" "$OUT/build-ssl"
echo "$KEY" > "$PREFIX/.built"
echo "Windows libraries: $(basename "$CURL_SRC"), $(basename "$YAML_SRC"), $(basename "$SODIUM_SRC"), $(basename "$ZIP_SRC"), $(basename "$SSL_SRC") in $PREFIX"
