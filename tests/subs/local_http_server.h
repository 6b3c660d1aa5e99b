#pragma once
// A local HTTP or HTTPS server on 127.0.0.1 for download tests and benchmarks. HTTPS uses a test CA
// made when first needed (a fresh key pair per process, written to a temporary folder); clients
// trust it through its PEM file. The server certificate names 127.0.0.1 (as an address and as a
// DNS name, which Windows' TLS needs), localhost, the connectivity-check hosts, the network check's
// sites and "subs.test".
//
// Every connection gets one answer from the handler and is then closed. The handler runs on the
// connection's thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // any letter case; empty when absent
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  // Sends the head and `body`, then sends nothing more until the client goes away.
  bool stall = false;
  // Sends the head, then body bytes without end (no length) until the client goes away.
  bool endless = false;
  // Sends `body` without a Content-Length; the end of the body is the end of the connection.
  bool no_length = false;
  // > 0: sends the head, then one body byte every this many milliseconds, without end, until the
  // client goes away.
  int trickle_ms = 0;
};

using Handler = std::function<Reply(const SeenRequest&)>;

// The PEM file of the test CA.
const std::string& test_ca_file();

class LocalHttpServer {
 public:
  LocalHttpServer(bool tls, Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return _port; }
  // "http(s)://127.0.0.1:port" + path
  std::string url(const std::string& path) const;
  std::vector<SeenRequest> requests() const;
  // Connections that are still open (a stalled or endless answer being sent).
  int open_connections() const { return _open.load(); }

 private:
  void _serve(std::intptr_t fd);  // a POSIX descriptor or a Winsock SOCKET

  bool _tls;
  Handler _handler;
  std::intptr_t _listen_fd = -1;
  int _port = 0;
  void* _ctx = nullptr;  // SSL_CTX
  std::atomic<bool> _stop{false};
  std::atomic<int> _open{0};
  std::thread _accept;
  mutable std::mutex _mutex;
  std::vector<std::thread> _workers;  // guarded by _mutex
  std::vector<SeenRequest> _seen;     // guarded by _mutex
};

// A subscription server whose answer never ends (the first bytes of a link, then nothing) while the
// connectivity check (/generate_204) answers; the stand-in core is told (STANDIN_HOST_MAP) that
// www.gstatic.com:443 and subs.test lie there. For quitting while a download hangs.
std::unique_ptr<LocalHttpServer> stalling_subscription_server();

}  // namespace orvane::test
