// Local TCP ports and timed connection attempts, on BSD sockets or Winsock.
#include "platform/ports.h"

#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
namespace {
constexpr socket_t bad_socket = INVALID_SOCKET;
void close_socket(socket_t s) { closesocket(s); }
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }
void set_nonblocking(socket_t s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
struct WinsockInit {
  WinsockInit() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};
void ensure_init() { static WinsockInit init; }
}  // namespace
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
namespace {
constexpr socket_t bad_socket = -1;
void close_socket(socket_t s) { close(s); }
bool would_block() { return errno == EINPROGRESS; }
void set_nonblocking(socket_t s) { fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK); }
void ensure_init() {}
}  // namespace
#endif

namespace orvane {
namespace {

bool make_address(const std::string& host, int port, int family, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<unsigned short>(port));
    len = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<unsigned short>(port));
  len = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

int family_of(const std::string& host) { return host.find(':') != std::string::npos ? AF_INET6 : AF_INET; }

// Waits until a non-blocking connect ends; the outcome and whether it ended in time.
ConnectOutcome finish_connect(socket_t s, int timeout_ms) {
#ifdef _WIN32
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (select(0, nullptr, &writable, &failed, &tv) <= 0) return ConnectOutcome::failed;
#else
  pollfd p{s, POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return ConnectOutcome::failed;
#endif
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ConnectOutcome::failed;
  if (err == 0) return ConnectOutcome::connected;
#ifdef _WIN32
  return err == WSAECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::failed;
#else
  return err == ECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::failed;
#endif
}

}  // namespace

int af_inet() { return AF_INET; }
int af_inet6() { return AF_INET6; }

int _free_tcp_port() {
  ensure_init();
  const socket_t s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == bad_socket) return 0;
  sockaddr_storage addr;
  socklen_t len;
  make_address("127.0.0.1", 0, AF_INET, addr, len);
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  close_socket(s);
  return port;
}

bool _is_port_free(int port, const std::string& host) {
  if (port <= 0 || port > 65535) return false;
  ensure_init();
  const int family = family_of(host);
  sockaddr_storage addr;
  socklen_t len;
  if (!make_address(host, port, family, addr, len)) return false;
  const socket_t s = socket(family, SOCK_STREAM, 0);
  if (s == bad_socket) return false;
#ifdef _WIN32
  // Without exclusive use Windows lets a second socket bind a port that another one listens on.
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#endif
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close_socket(s);
  return free;
}

int _pick_free_port(int preferred, int span, const std::set<int>& exclude) {
  for (int port = preferred; port < preferred + span && port <= 65535; ++port) {
    if (port <= 0 || exclude.count(port)) continue;
    if (_is_port_free(port)) return port;
  }
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = _free_tcp_port();
    if (port > 0 && !exclude.count(port)) return port;
  }
  return 0;
}

std::optional<TimedConnect> tcp_connect_timed(const std::string& numeric_address, int family, int port,
                                              double timeout_s) {
  ensure_init();
  sockaddr_storage addr;
  socklen_t len;
  TimedConnect result;
  const socket_t s = socket(family, SOCK_STREAM, 0);
  if (s == bad_socket) return std::nullopt;
  if (!make_address(numeric_address, port, family, addr, len)) {
    close_socket(s);
    return result;
  }
  set_nonblocking(s);
  const auto begin = std::chrono::steady_clock::now();
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    result.outcome = ConnectOutcome::connected;
  } else if (would_block()) {
    result.outcome = finish_connect(s, static_cast<int>(timeout_s * 1000));
  } else {
#ifdef _WIN32
    result.outcome = WSAGetLastError() == WSAECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::failed;
#else
    result.outcome = errno == ECONNREFUSED ? ConnectOutcome::refused : ConnectOutcome::failed;
#endif
  }
  result.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  close_socket(s);
  return result;
}

bool _port_open(const std::string& host, int port, double timeout_s) {
  const auto r = tcp_connect_timed(host, family_of(host), port, timeout_s);
  return r && r->outcome == ConnectOutcome::connected;
}

std::optional<std::pair<int, std::string>> resolve_first(const std::string& host) {
  ensure_init();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::optional<std::pair<int, std::string>> result;
  const addrinfo* first = list;
  const void* raw = first->ai_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(first->ai_addr)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(first->ai_addr)->sin_addr);
  if ((first->ai_family == AF_INET || first->ai_family == AF_INET6) &&
      inet_ntop(first->ai_family, raw, text, sizeof text))
    result = std::make_pair(first->ai_family, std::string(text));
  freeaddrinfo(list);
  return result;
}

}  // namespace orvane
