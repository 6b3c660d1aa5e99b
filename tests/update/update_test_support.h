#pragma once
// An update server on 127.0.0.1 over HTTPS (the local test CA): files by path, a manifest signed
// with the test's own key pair, and the requests it saw.
#include <QByteArray>
#include <QString>

#include <map>
#include <mutex>
#include <string>

#include "../subs/local_http_server.h"
#include "update/signing.h"
#include "update/updater.h"

namespace orvane::test {

// The test's key pair; the program trusts its public key while the object lives.
struct TestKeys {
  signing::KeyPair pair = signing::generate_key_pair();
  TestKeys() { updater::_set_public_key_for_tests(QString::fromStdString(pair.public_key)); }
  ~TestKeys() { updater::_set_public_key_for_tests({}); }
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
  // Publishes `manifest` as latest.json with its signature under `secret_key` (empty: unsigned).
  void publish(const std::string& manifest, const std::string& secret_key) {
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
