#pragma once
// Ed25519 signatures of the update manifest (libsodium). Keys and signatures travel as base64 text:
// a public key of 32 bytes, a secret key of 64 bytes, a detached signature of 64 bytes. Shared by
// the program (verification only) and the orvane-sign tool.
//
// Threading: pure functions, any thread. Standard C++ only.
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane::signing {

struct KeyPair {
  std::string public_key;  // base64
  std::string secret_key;  // base64
};

// A fresh key pair from the system's random source.
KeyPair generate_key_pair();

// Whether `public_key` is base64 of exactly 32 bytes (surrounding blanks and line ends ignored).
bool valid_public_key(std::string_view public_key);

// The detached signature of `message` as base64, or an error for an unreadable secret key.
Result<std::string> sign(std::string_view message, std::string_view secret_key);

// True only when `signature` (base64, surrounding blanks ignored) is a valid signature of exactly
// the bytes of `message` under `public_key`.
bool verify(std::string_view message, std::string_view signature, std::string_view public_key);

}  // namespace orvane::signing
