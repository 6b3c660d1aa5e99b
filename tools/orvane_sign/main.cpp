// orvane-sign: keys and signatures for the update manifest (a release tool, never shipped).
//
// orvane-sign keygen                    writes update.key (secret) and update.pub into the current folder
// orvane-sign sign MANIFEST update.key [--days N]
//                                       stamps MANIFEST with "issued" (now) and "expires" (N days on,
//                                       30 when not given), writes it back and writes MANIFEST.sig, the
//                                       signature of exactly those bytes
// orvane-sign verify MANIFEST update.pub  checks MANIFEST.sig; exit code 0 only for a good signature
//
// The program checks signatures with the same code (src/update/signing.*) against the public key
// given at build time (-DORVANE_UPDATE_PUBLIC_KEY=<contents of update.pub>), and refuses a manifest
// that has expired or was issued before the newest one it has seen. docs/updates.md has the format.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/script_launch.h"
#include "tool_main.h"
#include "update/signing.h"

namespace {

constexpr const char* kUsage =
    "usage: orvane-sign keygen\n"
    "       orvane-sign sign MANIFEST update.key [--days N]\n"
    "       orvane-sign verify MANIFEST update.pub\n";

constexpr int kDefaultDays = 30;

// A UTC time as the manifest writes it: "2026-12-18T04:00:00Z".
std::string utc_text(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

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
  std::error_code ec;
  if (fs::exists(fs::symlink_status("update.pub", ec))) {
    std::cerr << "orvane-sign: update.pub exists already; not overwriting it\n";
    return 1;
  }
  // The secret key's file is created exclusively with mode 0600 from the start, never through a
  // link: an existing entry of that name (a file, or a link even to nowhere) stops the tool.
  auto key_file = orvane::PrivateFile::create_new("update.key");
  if (!key_file) {
    std::cerr << "orvane-sign: cannot create update.key (" << key_file.error() << "); not overwriting anything\n";
    return 1;
  }
  const auto pair = orvane::signing::generate_key_pair();
  if (!key_file->write(pair.secret_key + "\n") || !key_file->close() ||
      !write_file("update.pub", pair.public_key + "\n")) {
    std::cerr << "orvane-sign: cannot write the key files\n";
    return 1;
  }
  std::cout << "public key: " << pair.public_key << "\n";
  return 0;
}

int sign(const std::string& manifest, const std::string& key_file, int valid_days) {
  const auto text = read_file(manifest);
  const auto key = read_file(key_file);
  if (!text || !key) {
    std::cerr << "orvane-sign: cannot read " << (!text ? manifest : key_file) << "\n";
    return 1;
  }
  // The manifest's own key order is kept; the two times are set (or replaced).
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::cerr << "orvane-sign: " << manifest << " is not a JSON object\n";
    return 1;
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  doc["issued"] = utc_text(now);
  doc["expires"] = utc_text(now + std::chrono::days(valid_days));
  const std::string stamped = doc.dump(2) + "\n";
  const auto signature = orvane::signing::sign(stamped, *key);
  if (!signature) {
    std::cerr << "orvane-sign: " << key_file << " is not a secret key\n";
    return 1;
  }
  if (!orvane::replace_file(orvane::path_from_utf8(manifest), stamped)) {
    std::cerr << "orvane-sign: cannot write " << manifest << "\n";
    return 1;
  }
  if (!write_file(manifest + ".sig", *signature + "\n")) {
    std::cerr << "orvane-sign: cannot write " << manifest << ".sig\n";
    return 1;
  }
  std::cout << "issued " << doc["issued"].get<std::string>() << ", expires " << doc["expires"].get<std::string>()
            << "\n";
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
  if (cmd == "sign" && args.size() == 4) return sign(args[2], args[3], kDefaultDays);
  if (cmd == "sign" && args.size() == 6 && args[4] == "--days") {
    try {
      std::size_t used = 0;
      const int days = std::stoi(args[5], &used);
      if (used == args[5].size() && days > 0 && days <= 3650) return sign(args[2], args[3], days);
    } catch (const std::exception&) {
    }
    std::cerr << "orvane-sign: --days takes a whole number of days from 1 to 3650\n";
    return 2;
  }
  if (cmd == "verify" && args.size() == 4) return verify(args[2], args[3]);
  std::cerr << kUsage;
  return 2;
}
