// orvane-sign: keys and signatures for the update manifest (a release tool, never shipped).
//
// orvane-sign keygen                    writes update.key (secret) and update.pub into the current folder
// orvane-sign sign MANIFEST update.key  writes MANIFEST.sig, the signature of MANIFEST's exact bytes
// orvane-sign verify MANIFEST update.pub  checks MANIFEST.sig; exit code 0 only for a good signature
//
// The program checks signatures with the same code (src/update/signing.*) against the public key
// given at build time (-DORVANE_UPDATE_PUBLIC_KEY=<contents of update.pub>).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tool_main.h"
#include "update/signing.h"

namespace {

constexpr const char* kUsage =
    "usage: orvane-sign keygen\n"
    "       orvane-sign sign MANIFEST update.key\n"
    "       orvane-sign verify MANIFEST update.pub\n";

// `path` is UTF-8 text, as the arguments are.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(orvane::path_from_utf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(orvane::path_from_utf8(path), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

int keygen() {
  namespace fs = std::filesystem;
  if (fs::exists("update.key") || fs::exists("update.pub")) {
    std::cerr << "orvane-sign: update.key or update.pub exists already; not overwriting it\n";
    return 1;
  }
  const auto pair = orvane::signing::generate_key_pair();
  {
    // Created empty and closed to the owner before the secret goes in.
    std::ofstream(fs::path("update.key"), std::ios::binary);
    std::error_code ec;
    fs::permissions("update.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
  if (!write_file("update.key", pair.secret_key + "\n") || !write_file("update.pub", pair.public_key + "\n")) {
    std::cerr << "orvane-sign: cannot write the key files\n";
    return 1;
  }
  std::cout << "public key: " << pair.public_key << "\n";
  return 0;
}

int sign(const std::string& manifest, const std::string& key_file) {
  const auto message = read_file(manifest);
  const auto key = read_file(key_file);
  if (!message || !key) {
    std::cerr << "orvane-sign: cannot read " << (!message ? manifest : key_file) << "\n";
    return 1;
  }
  const auto signature = orvane::signing::sign(*message, *key);
  if (!signature) {
    std::cerr << "orvane-sign: " << key_file << " is not a secret key\n";
    return 1;
  }
  if (!write_file(manifest + ".sig", *signature + "\n")) {
    std::cerr << "orvane-sign: cannot write " << manifest << ".sig\n";
    return 1;
  }
  return 0;
}

int verify(const std::string& manifest, const std::string& pub_file) {
  const auto message = read_file(manifest);
  const auto signature = read_file(manifest + ".sig");
  const auto key = read_file(pub_file);
  if (!message || !signature || !key) {
    std::cerr << "orvane-sign: cannot read "
              << (!message     ? manifest
                  : !signature ? manifest + ".sig"
                               : pub_file)
              << "\n";
    return 1;
  }
  if (!orvane::signing::valid_public_key(*key)) {
    std::cerr << "orvane-sign: " << pub_file << " is not a public key\n";
    return 1;
  }
  if (!orvane::signing::verify(*message, *signature, *key)) {
    std::cerr << "orvane-sign: BAD signature\n";
    return 1;
  }
  std::cout << "good signature\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = orvane::tools::tool_arguments(argc, argv);
  const std::string cmd = args.size() > 1 ? args[1] : "";
  if (cmd == "keygen" && args.size() == 2) return keygen();
  if (cmd == "sign" && args.size() == 4) return sign(args[2], args[3]);
  if (cmd == "verify" && args.size() == 4) return verify(args[2], args[3]);
  std::cerr << kUsage;
  return 2;
}
