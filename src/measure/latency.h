#pragma once
// Latency of a node as the TCP round trip to its server: the time to set up (or be refused) a
// connection, best of a few tries. No proxy, no core. Threading: any thread, no state.
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace orvane::measure {

inline constexpr int DEFAULT_TRIES = 3;
inline constexpr double DEFAULT_TIMEOUT = 3.0;  // seconds, per attempt

struct ResolvedIp {
  int family = 0;       // AF_INET / AF_INET6 of this system
  std::string address;  // numeric
};

// The first address the system resolver gives for `host`, or nothing.
std::optional<ResolvedIp> _resolve_ip(const std::string& host);

// One sample in whole milliseconds (rounded down): a connection made or refused; nothing for any
// other failure. Fails only when no socket of the family can be created.
Result<std::optional<int>> _tcp_rtt_once(const ResolvedIp& ip, int port, double timeout_s);

// The smallest of `tries` samples to the node's `server` and `port`; nothing when the node has no
// server or port or no attempt gave a sample. `api` is ignored (callers pass the controller client).
Result<std::optional<int>> measure_node(const Json& node, const void* api = nullptr, int tries = DEFAULT_TRIES,
                                        double timeout_s = DEFAULT_TIMEOUT);

}  // namespace orvane::measure
