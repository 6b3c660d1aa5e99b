#pragma once
// An update server on 127.0.0.1 over HTTPS (the local test CA): files by path, a manifest signed
// with the test's own key pair, and the requests it saw.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <map>
#include <mutex>
#include <string>

#include "../subs/local_http_server.h"
#include "support/test_support.h"
#include "update/signing.h"
#include "update/updater.h"

namespace orvane::test {

// A UTC time `offset_s` seconds from now, as a manifest writes it.
inline std::string utc(qint64 offset_s = 0) {
  return QDateTime::currentDateTimeUtc()
      .addSecs(offset_s)
      .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
      .toStdString();
}

// `manifest` (a JSON object's text) with "issued" (now) and "expires" (in 30 days) in front, unless
// it names "issued" itself or is not an object.
inline std::string with_times(const std::string& manifest) {
  if (manifest.rfind('{', 0) != 0 || manifest.find("\"issued\"") != std::string::npos) return manifest;
  const std::string rest = manifest.substr(1);
  const bool empty =
      rest.find_first_not_of(" \t\r\n") == std::string::npos || rest[rest.find_first_not_of(" \t\r\n")] == '}';
  return "{\"issued\":\"" + utc() + "\",\"expires\":\"" + utc(30 * 86400) + "\"" + (empty ? "" : ",") + rest;
}

// The test's key pair; the program trusts its public key while the object lives, and keeps the
// newest manifest issue time it has seen in a file of the object's own.
struct TestKeys {
  signing::KeyPair pair = signing::generate_key_pair();
  TempDir seen_dir{"seen"};
  TestKeys() {
    updater::_set_public_key_for_tests(QString::fromStdString(pair.public_key));
    updater::_set_seen_file_for_tests(QString::fromStdString(path_utf8(seen_dir.path() / "update-seen")));
  }
  ~TestKeys() {
    updater::_set_public_key_for_tests({});
    updater::_set_seen_file_for_tests({});
  }
};

class UpdateServer {
 public:
  explicit UpdateServer(bool tls = true) : _server(tls, [this](const SeenRequest& r) { return _answer(r); }) {}

  // "https://127.0.0.1:port/" (the base address).
  QString base() const { return QString::fromStdString(_server.url("/")); }
  std::string url(const std::string& path) const { return _server.url(path); }

  void put(const std::string& path, Reply reply) {
    std::lock_guard lock(_mutex);
    _files[path] = std::move(reply);
  }
  void put(const std::string& path, const std::string& body) { put(path, Reply{200, {}, body}); }
  // Publishes `manifest` as latest.json with its signature under `secret_key` (empty: unsigned),
  // with a fresh issue and expiry time unless it names its own (with_times).
  void publish(const std::string& plain, const std::string& secret_key) {
    const std::string manifest = with_times(plain);
    put("/latest.json", manifest);
    if (secret_key.empty()) return;
    auto sig = signing::sign(manifest, secret_key);
    put("/latest.json.sig", sig ? *sig : std::string());
  }
  // How many requests asked for `path`.
  int hits(const std::string& path) const {
    int n = 0;
    for (const auto& r : _server.requests()) n += r.target == path;
    return n;
  }
  std::vector<SeenRequest> requests() const { return _server.requests(); }

 private:
  Reply _answer(const SeenRequest& r) {
    std::lock_guard lock(_mutex);
    const auto it = _files.find(r.target);
    return it == _files.end() ? Reply{404, {}, "not found"} : it->second;
  }

  mutable std::mutex _mutex;
  std::map<std::string, Reply> _files;  // guarded by _mutex
  LocalHttpServer _server;
};

}  // namespace orvane::test
