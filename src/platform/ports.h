#pragma once
// Local TCP ports: finding free ones for the core's listeners and probing whether one answers.
// Threading: any thread; no state.
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace orvane {

// Binds 127.0.0.1:0, reads the port the system chose, closes the socket; 0 when that fails.
int _free_tcp_port();

// True when a TCP socket can be bound to host:port (the socket is closed at once).
bool _is_port_free(int port, const std::string& host = "127.0.0.1");

// The first of preferred, preferred + 1, …, preferred + span - 1 that is not excluded and is free
// (ports above 65535 are not tried); when none is, ports from _free_tcp_port until one is not excluded.
int _pick_free_port(int preferred, int span = 200, const std::set<int>& exclude = {});

// True when a TCP connection to host:port is made within `timeout_s` seconds (closed at once).
bool _port_open(const std::string& host, int port, double timeout_s = 0.3);

// One timed TCP connection attempt, for latency: the address is numeric (IPv4 or IPv6).
enum class ConnectOutcome { connected, refused, failed };
struct TimedConnect {
  ConnectOutcome outcome = ConnectOutcome::failed;
  double elapsed_ms = 0;  // monotonic time from the connect call to its answer
};
// Fails (nothing) only when no socket of that family can be created.
std::optional<TimedConnect> tcp_connect_timed(const std::string& numeric_address, int family, int port,
                                              double timeout_s);

// Address family constants of this system (AF_INET, AF_INET6), for callers without socket headers.
int af_inet();
int af_inet6();

// First address of `host` from the system resolver (stream sockets, any family, the resolver's
// order): (family, numeric address), or nothing.
std::optional<std::pair<int, std::string>> resolve_first(const std::string& host);

}  // namespace orvane
