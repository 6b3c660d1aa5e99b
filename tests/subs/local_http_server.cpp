/*
 * Runs a small threaded HTTP/1.1 server on the loopback address and builds the certificates its
 * TLS mode needs. The constructor opens the listener and starts an accept thread, which hands each
 * connection to a worker thread running _serve: handshake, request head, record in _seen, handler,
 * reply, close. The accept thread and the workers share _stop, and _mutex guards the worker list
 * and the recorded requests. TLS servers in one process share a single lazily made key and
 * certificate. Destruction sets _stop, then joins the accept thread before the workers, and only
 * then releases the listener and the SSL context.
 */
#include "local_http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/test_env.h"
#include "support/test_support.h"

namespace orvane::test {

namespace {

// The few socket calls that differ between Winsock and POSIX.
#ifdef _WIN32
using Socket = SOCKET;
constexpr int SEND_FLAGS = 0;
int poll_one(Socket fd, int ms) {
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
}
void close_socket(Socket fd) { ::closesocket(fd); }
void set_receive_timeout(Socket fd, int seconds) {
  // Winsock takes this timeout as a DWORD in milliseconds, where POSIX takes a timeval: 5 seconds
  // becomes 5000.
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
int receive(Socket fd, char* buf, std::size_t size) { return ::recv(fd, buf, static_cast<int>(size), 0); }
int send_some(Socket fd, const char* data, std::size_t size) {
  return ::send(fd, data, static_cast<int>(size), SEND_FLAGS);
}
bool socket_error_is_retry() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
using Socket = int;
// Makes a send to a closed connection return an error instead of raising SIGPIPE. SSL_write takes
// no such flag, which is why the constructor also ignores the signal for the whole process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
int poll_one(Socket fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
void close_socket(Socket fd) { ::close(fd); }
void set_receive_timeout(Socket fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
int receive(Socket fd, char* buf, std::size_t size) { return static_cast<int>(::recv(fd, buf, size, 0)); }
int send_some(Socket fd, const char* data, std::size_t size) {
  return static_cast<int>(::send(fd, data, size, SEND_FLAGS));
}
bool socket_error_is_retry() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

// The header keeps handles as std::intptr_t so that it needs no platform socket headers; this
// turns them back.
Socket as_socket(std::intptr_t fd) { return static_cast<Socket>(fd); }

// What the TLS servers of the process share. The raw key and certificate pointers stay valid for
// every server made later, so no server may free them.
struct Pki {
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;
  std::string ca_file;
  // Held as long as the CA file is needed: outside Windows the file lies in this folder.
  std::unique_ptr<TempDir> dir;
  std::filesystem::path own_file;  // removed at the end of the process
  // Declaring the move constructor suppresses the implicit default one, so it is asked for here.
  // The move constructor itself is needed to return a Pki from the lambda in pki(), as the
  // unique_ptr rules out copying.
  Pki() = default;
  Pki(Pki&&) = default;
  Pki& operator=(Pki&&) = delete;
  ~Pki() {
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ec;
    if (!own_file.empty()) std::filesystem::remove(own_file, ec);
  }
};

// Where the CA file goes. On Windows libcurl (and the stand-in core, which reads the file's name
// from a narrow environment variable) open CA files by their narrow name, which cannot carry the
// temporary folders' Chinese names: there it lies in the build folder, one file per process.
std::filesystem::path ca_file_place(const TempDir& dir) {
#ifdef _WIN32
  const auto folder = bin_dir().parent_path() / "test-ca";
  std::filesystem::create_directories(folder);
  return folder / ("test-ca-" + std::to_string(::GetCurrentProcessId()) + ".pem");
#else
  return dir.path() / "test-ca.pem";
#endif
}

// Adds one extension from its textual value. The context carries issuer and subject because some
// values are computed from them: "hash" from the subject's public key, "keyid" from the issuer's
// key identifier. Both must therefore be in place before the call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test CA: extension");
  // Position -1 appends. The certificate takes a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate that the caller owns. With a null issuer it is self-signed: its own name
// becomes the issuer name, and issuer_key must then be the key that belongs to it.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days from now (3600
  // * 24 * 30 = 2,592,000 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    // 127.0.0.1 also as a DNS name: Windows' own TLS in libcurl matches the connection's host only
    // against the DNS names (an address among them too), never against the IP entries.
    add_ext(cert, signer, NID_subject_alt_name,
            "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost,DNS:subs.test,DNS:www.gstatic.com,DNS:cp.cloudflare.com,"
            "DNS:www.google.com,DNS:www.youtube.com,DNS:github.com,DNS:www.baidu.com");
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

// The static's initialiser runs once even when several threads arrive together; the others wait
// for it. If it throws, the next call tries again.
Pki& pki() {
  static Pki p = [] {
    Pki out;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Orvane Test CA", nullptr, ca_key, 1, true);
    out.server_key = EVP_EC_gen("P-256");
    // The serial differs from the CA's 1, since both certificates carry the same issuer name.
    out.server_cert = make_cert(out.server_key, "127.0.0.1", ca, ca_key, 2, false);
    out.dir = std::make_unique<TempDir>("ca");
    const std::filesystem::path file = ca_file_place(*out.dir);
    out.ca_file = path_utf8(file);
#ifdef _WIN32
    out.own_file = file;
#endif
    // Through a memory buffer and a stream opened by path: the folder's name may not be ASCII,
    // which the C library's narrow file names cannot carry on Windows.
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, ca);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the BIO may be freed only after the write.
    const long size = BIO_get_mem_data(pem, &data);
    std::ofstream f(file, std::ios::binary);
    f.write(data, size);
    BIO_free(pem);
    // The flush brings a write error to light here, before a client is given the file's name.
    if (!f.flush()) throw std::runtime_error("test CA: cannot write");
    // Only the CA's certificate was written out. Once its key is freed, nothing more can be signed
    // under this CA.
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    return out;
  }();
  return p;
}

// Repeats until all bytes are out, since one call may take only part of them. False means the
// connection failed or closed; an empty range succeeds without a call.
bool send_all(Socket fd, SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = ssl ? SSL_write(ssl, data, static_cast<int>(size)) : send_some(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// True once the peer has closed (or the socket failed); waits up to `ms`.
bool peer_gone(Socket fd, int ms) {
  // A quiet socket counts as a peer still there, so callers also use this as their sleep between
  // steps.
  if (poll_one(fd, ms) <= 0) return false;
  char buf[512];  // whatever the client still sends (a TLS alert) is dropped; readable: no wait
  // This reads the raw socket even under TLS, which works only because _serve makes no SSL_read
  // after the request head. Zero bytes means an orderly close.
  const int n = receive(fd, buf, sizeof buf);
  return n == 0 || (n < 0 && !socket_error_is_retry());
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Returns the first match when a header was sent more than once. The length check comes first so
// that one index is valid in both strings.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = std::tolower(k[i]) == std::tolower(name[i]);
    if (same) return v;
  }
  return {};
}

const std::string& test_ca_file() { return pki().ca_file; }

LocalHttpServer::LocalHttpServer(bool tls, Handler handler) : _tls(tls), _handler(std::move(handler)) {
#ifdef _WIN32
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);  // counted; the destructor gives it back
#else
  ::signal(SIGPIPE, SIG_IGN);
#endif
  if (_tls) {
    // The context takes its own references to the certificate and key, so freeing it leaves the
    // shared ones intact.
    Pki& p = pki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, p.server_cert);
    SSL_CTX_use_PrivateKey(ctx, p.server_key);
    _ctx = ctx;
  }
  const Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  _listen_fd = static_cast<std::intptr_t>(listener);
#ifndef _WIN32
  // (On Windows the same option would let another socket take the port over.)
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  // The port stays 0, so the system picks a free one; getsockname below reads back which. Servers
  // in parallel tests thus do not collide.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0)
    throw std::runtime_error("local server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  // Started in the constructor's body, not in the initialiser list: the thread uses _mutex and
  // _workers, which are declared after _accept and so constructed later.
  _accept = std::thread([this, listener] {
    while (!_stop.load()) {
      // The short wait lets the loop notice _stop within about 50 ms; a blocking accept would hold
      // up the destructor's join.
      if (poll_one(listener, 50) <= 0) continue;
      const Socket fd = ::accept(listener, nullptr, nullptr);
#ifdef _WIN32
      if (fd == INVALID_SOCKET) continue;
#else
      if (fd < 0) continue;
#endif
      // Finished workers stay in the list until the destructor joins them.
      std::lock_guard lock(_mutex);
      _workers.emplace_back([this, fd] { _serve(static_cast<std::intptr_t>(fd)); });
    }
  });
}

LocalHttpServer::~LocalHttpServer() {
  _stop.store(true);
  // Once this thread has ended no worker can be added, so the list taken below is complete.
  _accept.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(_mutex);
    // Moved out so that the joins run without the lock: a worker still has to take _mutex to
    // record its request, and would deadlock against a join that held it.
    workers = std::move(_workers);
  }
  for (auto& w : workers) w.join();
  close_socket(as_socket(_listen_fd));
  if (_ctx) SSL_CTX_free(static_cast<SSL_CTX*>(_ctx));
#ifdef _WIN32
  ::WSACleanup();
#endif
}

std::string LocalHttpServer::url(const std::string& path) const {
  return std::string(_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + path;
}

std::vector<SeenRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(_mutex);
  return _seen;
}

void LocalHttpServer::_serve(std::intptr_t handle) {
  const Socket fd = as_socket(handle);
  ++_open;
  // Bounds the handshake and the reading of the head, so a client that connects and stays silent
  // cannot keep its thread alive for good.
  set_receive_timeout(fd, 5);
  SSL* ssl = nullptr;
  // Each way out of _serve runs this once, which keeps _open balanced. The TLS close goes first
  // because it still writes to the socket.
  auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close_socket(fd);
    --_open;
  };
  if (_tls) {
    ssl = SSL_new(static_cast<SSL_CTX*>(_ctx));
    SSL_set_fd(ssl, static_cast<int>(fd));
    if (SSL_accept(ssl) <= 0) {
      // After a failed handshake SSL_shutdown must not be called, so the SSL object is freed here
      // and `ssl` cleared before finish() looks at it.
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      return finish();
    }
  }
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the head, or until 64 KiB have come in. Bytes of a
  // request body are not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : receive(fd, buf, sizeof buf);
    if (n <= 0) return finish();
    head.append(buf, static_cast<std::size_t>(n));
  }
  SeenRequest req;
  {
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: for "GET /sub HTTP/1.1" these are at 3 and
    // 8, giving the 4 characters from 4, "/sub". With fewer than two spaces the target is empty.
    const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = sp1 < sp2 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const std::size_t e = head.find("\r\n", pos);
      // e == pos is the empty line that closes the headers.
      if (e == std::string::npos || e == pos) break;
      const std::string line = head.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Names keep the case they were sent in, and repeated headers stay as separate entries in
        // order.
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
  }
  {
    std::lock_guard lock(_mutex);
    // Recorded before the reply is made, so a client that has its answer will find the request in
    // requests().
    _seen.push_back(req);
  }
  // Called without the lock, so a handler may be slow or call requests(). Connections run in
  // parallel, so it must cope with concurrent calls, and it must not throw: an exception leaving
  // this thread would end the process.
  const Reply reply = _handler(req);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // The open-ended replies must not announce a length. With one, the 30-byte body of the stalling
  // subscription server would look complete and the client would stop waiting.
  if (!reply.stall && !reply.endless && !reply.no_length && reply.trickle_ms <= 0)
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  if (!send_all(fd, ssl, out.data(), out.size())) return finish();
  // If a reply sets several of these modes, stall wins over endless, and endless over trickle_ms.
  if (reply.stall) {
    while (!_stop.load() && !peer_gone(fd, 50)) {
    }
  } else if (reply.endless) {
    const std::string chunk(64 * 1024, 'x');
    // Ends when a send fails because the client has left, or when _stop is seen between two
    // chunks.
    while (!_stop.load() && send_all(fd, ssl, chunk.data(), chunk.size())) {
    }
  } else if (reply.trickle_ms > 0) {
    // peer_gone waits the interval (and notices a client that left).
    while (!_stop.load() && !peer_gone(fd, reply.trickle_ms) && send_all(fd, ssl, "x", 1)) {
    }
  }
  finish();
}

std::unique_ptr<LocalHttpServer> stalling_subscription_server() {
  auto server = std::make_unique<LocalHttpServer>(true, [](const SeenRequest& r) {
    Reply reply;
    if (r.target == "/generate_204") {
      reply.status = 204;
    } else {
      reply.stall = true;
      reply.body = "trojan://pw@h.example:443#part";
    }
    return reply;
  });
  const std::string to = "127.0.0.1:" + std::to_string(server->port());
  set_env("STANDIN_HOST_MAP", "www.gstatic.com:443=" + to + ",subs.test=" + to);
  return server;
}

}  // namespace orvane::test
