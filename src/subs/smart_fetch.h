#pragma once
// The pieces of the proxied subscription download (Engine::smart_fetch_subscription): which nodes
// to try, and whether a local proxy port reaches the outside world.
//
// Threading: any thread; no state.
#include <atomic>
#include <vector>

#include "common/json.h"
#include "store/config_store.h"

namespace orvane {

inline constexpr double DEFAULT_PROBE_TIMEOUT_S = 6.0;
inline constexpr std::size_t MAX_TEMP_CORE_CANDIDATES = 5;

// The nodes worth a temporary core, best first: nodes with a server; the selected node first, then
// by measured latency (above 0; others count as 99999), the profile's order kept among equals;
// a node with the same server, port and type as an earlier one is left out.
std::vector<Json> _proxy_candidate_nodes(const ProfileSnapshot& profile);

// True when an HTTPS connectivity check through the HTTP proxy 127.0.0.1:port answers 200 or 204
// (three well-known check addresses, tried in order, each within `timeout_s`).
bool _probe_proxy_works(int port, double timeout_s = DEFAULT_PROBE_TIMEOUT_S,
                        const std::atomic<bool>* cancel = nullptr);

}  // namespace orvane
