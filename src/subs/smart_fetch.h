#pragma once
// The proxied subscription download: a download that falls back to proxies when the direct route
// fails, and its pieces (which nodes to try, whether a local proxy port reaches the outside world).
//
// Threading: any thread; no state.
#include <atomic>
#include <string>
#include <vector>

#include "common/json.h"
#include "store/config_store.h"
#include "subs/sub_download.h"

namespace orvane {

class Engine;

// Worker thread: a subscription download that falls back to proxies when the direct route fails:
// directly (under the system's proxy settings, `direct_timeout` seconds), then through the
// running core of `engine` on its mixed port, then through a temporary one-node core (from the
// engine's resource folder) for each of up to five candidate nodes of `profile` (a snapshot taken
// on the UI thread). Never touches the system proxy. Progress goes to the engine's message
// callback. Throws SubError with the user's message; `cancel` ends it at once ("下载已取消"),
// temporary cores included.
FetchResult smart_fetch_subscription(const Engine& engine, const std::string& url, const std::string& ua,
                                     const ProfileSnapshot& profile, double direct_timeout = 6.0,
                                     const std::atomic<bool>* cancel = nullptr);

inline constexpr double DEFAULT_PROBE_TIMEOUT_S = 6.0;
inline constexpr std::size_t MAX_TEMP_CORE_CANDIDATES = 5;

// The nodes worth a temporary core, best first: nodes with a server that the configuration does
// not leave out (left_out_reason: marked unusable, a form the core has no outbound for); the
// selected node first, then by measured latency (above 0; others count as 99999), the profile's
// order kept among equals; a node with the same server, port and type as an earlier one is left
// out.
std::vector<Json> _proxy_candidate_nodes(const ProfileSnapshot& profile);

// True when an HTTPS connectivity check through the HTTP proxy 127.0.0.1:port answers 200 or 204
// (three well-known check addresses, tried in order, each within `timeout_s`).
bool _probe_proxy_works(int port, double timeout_s = DEFAULT_PROBE_TIMEOUT_S,
                        const std::atomic<bool>* cancel = nullptr);

}  // namespace orvane
