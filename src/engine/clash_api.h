#pragma once
// The client of the running core's Clash-style REST controller on 127.0.0.1:{port}.
//
// Requests go straight to 127.0.0.1 (never through a proxy, whatever the environment says) and
// carry `Authorization: Bearer <secret>` when a secret is given (the one write_config put into the
// configuration). Replies are read as JSON whatever their content type, depth-capped.
//
// Threading: every method may be called from several threads at once (the through-core latency
// test shares one client between four). Every call blocks: on the UI thread only the short ones
// (`proxies`, `select_current`, `totals`).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace orvane {

class ClashAPI {
 public:
  explicit ClashAPI(int port, std::string secret = {});

  int port() const { return _port; }

  // A flag that, once set, ends every request of this client in flight at once and fails later
  // ones (the owner's shutdown). Set before the first request; the flag outlives the client.
  void set_cancel(const std::atomic<bool>* flag) { _cancel = flag; }

  // The `proxies` map of GET /proxies (5 s), or an empty object on any failure.
  Json proxies() const;
  // The `now` of the group "select", or nothing.
  std::optional<std::string> select_current() const;
  // PUT /proxies/select {"name": tag} (5 s). Fails with the transport error or "HTTP {status}".
  Status switch_to(const std::string& tag) const;
  // GET /proxies/{tag}/delay?url=…&timeout=…, waiting timeout_ms / 1000 + 2 s; nothing on any failure.
  // A set `cancel` (else the client's own flag) ends the wait at once (nothing then).
  std::optional<int> delay(const std::string& tag, const std::string& url, int timeout_ms = 5000,
                           const std::atomic<bool>* cancel = nullptr) const;
  // (downloaded, uploaded) bytes of GET /connections (3 s); (0, 0) on any failure.
  std::pair<std::int64_t, std::int64_t> totals() const;
  // Whether GET /version answers within `timeout_ms`.
  bool answers(long timeout_ms) const;

 private:
  Result<Json> _get_json(const std::string& path, long timeout_ms, const std::atomic<bool>* cancel = nullptr) const;
  int _port;
  std::string _base;
  std::string _auth;  // the whole header line, or ""
  const std::atomic<bool>* _cancel = nullptr;
};

}  // namespace orvane
