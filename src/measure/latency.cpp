#include "measure/latency.h"

#include <cmath>

#include "engine/config_error.h"
#include "engine/json_values.h"
#include "platform/ports.h"

namespace orvane::measure {

std::optional<ResolvedIp> _resolve_ip(const std::string& host) {
  auto first = resolve_first(host);
  if (!first) return std::nullopt;
  return ResolvedIp{first->first, std::move(first->second)};
}

Result<std::optional<int>> _tcp_rtt_once(const ResolvedIp& ip, int port, double timeout_s) {
  const auto attempt = tcp_connect_timed(ip.address, ip.family, port, timeout_s);
  if (!attempt) return fail("无法创建套接字");
  // A refused connection is a sample too: the reset comes back after one round trip.
  if (attempt->outcome == ConnectOutcome::failed) return std::optional<int>();
  return std::optional<int>(static_cast<int>(std::floor(attempt->elapsed_ms)));
}

Result<std::optional<int>> measure_node(const Json& node, const void* /*api*/, int tries, double timeout_s) {
  if (!node.is_object()) return std::optional<int>();
  const std::string host = _text_field(node, "server");
  std::int64_t port = 0;
  try {
    port = _to_int(node.contains("port") ? node["port"] : Json(), "port");
  } catch (const ConfigError&) {
    port = 0;
  }
  if (host.empty() || port <= 0 || port > 65535) return std::optional<int>();
  const auto ip = _resolve_ip(host);
  if (!ip) return std::optional<int>();
  std::optional<int> best;
  for (int i = 0; i < tries; ++i) {
    auto sample = _tcp_rtt_once(*ip, static_cast<int>(port), timeout_s);
    if (!sample) return fail(sample.error());
    if (*sample && (!best || **sample < *best)) best = *sample;
  }
  return best;
}

}  // namespace orvane::measure
