#include "update/signing.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace orvane::signing {

namespace {

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::string to_base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0') == std::string::npos ? out.size() : out.find('\0'));
  return out;
}

// Exactly `expected` bytes from base64 text, or nothing.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text, std::size_t expected) {
  text = trimmed(text);
  std::vector<unsigned char> out(expected + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || n != expected)
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

KeyPair generate_key_pair() {
  (void)ready();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair pair{to_base64(pk, sizeof pk), to_base64(sk, sizeof sk)};
  sodium_memzero(sk, sizeof sk);
  return pair;
}

bool valid_public_key(std::string_view public_key) {
  return from_base64(public_key, crypto_sign_PUBLICKEYBYTES).has_value();
}

Result<std::string> sign(std::string_view message, std::string_view secret_key) {
  if (!ready()) return fail("无法初始化签名库");
  auto sk = from_base64(secret_key, crypto_sign_SECRETKEYBYTES);
  if (!sk) return fail("私钥无效");
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk->data());
  sodium_memzero(sk->data(), sk->size());
  return to_base64(sig, sizeof sig);
}

bool verify(std::string_view message, std::string_view signature, std::string_view public_key) {
  if (!ready()) return false;
  const auto pk = from_base64(public_key, crypto_sign_PUBLICKEYBYTES);
  const auto sig = from_base64(signature, crypto_sign_BYTES);
  if (!pk || !sig) return false;
  return crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), pk->data()) == 0;
}

}  // namespace orvane::signing
