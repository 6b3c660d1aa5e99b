// The subscription download with its fall-back routes. It never touches the system proxy and never
// creates a TUN interface.
#include "subs/smart_fetch.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

#include "engine/engine.h"
#include "net/http_client.h"
#include "platform/ports.h"
#include "subs/temp_proxy_core.h"

namespace orvane {

namespace {

constexpr double PROXIED_FETCH_TIMEOUT_S = 15.0;

constexpr const char* PROBE_URLS[] = {
    "https://www.gstatic.com/generate_204",
    "https://cp.cloudflare.com/generate_204",
    "https://www.google.com/generate_204",
};

std::string text_of(const Json& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

double latency_key(const Json& node) {
  const auto it = node.find("latency");
  if (it != node.end() && it->is_number() && !it->is_boolean()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v > 0) return v;
  }
  return 99999;
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

}  // namespace

std::vector<Json> _proxy_candidate_nodes(const ProfileSnapshot& profile) {
  std::vector<const Json*> nodes;
  // A node the configuration leaves out (marked unusable, or of a form the core cannot carry)
  // would only spend one of the few tries on a core that refuses it.
  for (const Json& n : profile.nodes)
    if (n.is_object() && !text_of(n, "server").empty() && left_out_reason(n).empty()) nodes.push_back(&n);
  const std::string selected = profile.selected.value_or(std::string());
  std::stable_sort(nodes.begin(), nodes.end(), [&](const Json* a, const Json* b) {
    const int sa = !selected.empty() && text_of(*a, "id") == selected ? 0 : 1;
    const int sb = !selected.empty() && text_of(*b, "id") == selected ? 0 : 1;
    return std::make_tuple(sa, latency_key(*a)) < std::make_tuple(sb, latency_key(*b));
  });
  std::vector<Json> out;
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (const Json* n : nodes) {
    auto key = std::make_tuple(text_of(*n, "server"), text_of(*n, "port"), text_of(*n, "type"));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(*n);
  }
  return out;
}

bool _probe_proxy_works(int port, double timeout_s, const std::atomic<bool>* cancel) {
  for (const char* url : PROBE_URLS) {
    if (cancelled(cancel)) return false;
    net::Request request;
    request.url = url;
    request.proxy = "http://127.0.0.1:" + std::to_string(port);
    request.user_agent = "Mozilla/5.0 Chrome/120.0";
    request.timeout_ms = std::lround(timeout_s * 1000);
    request.max_body = 32;
    request.truncate_body = true;
    request.cancel = cancel;
    const auto response = net::perform(request);
    if (response && (response->status == 200 || response->status == 204)) return true;
  }
  return false;
}

FetchResult smart_fetch_subscription(const Engine& engine, const std::string& url, const std::string& ua,
                                     const ProfileSnapshot& profile, double direct_timeout,
                                     const std::atomic<bool>* cancel) {
  const auto check_cancel = [&] {
    if (cancelled(cancel)) throw SubError("下载已取消");
  };
  FetchOptions options;
  options.ua = ua;
  options.cancel = cancel;

  // 1. Directly, under the system's proxy settings.
  options.timeout_s = direct_timeout;
  try {
    FetchResult r = fetch_subscription(url, options);
    engine.log("订阅直连更新成功");
    return r;
  } catch (const SubError& e) {
    check_cancel();
    engine.log(std::string("订阅直连失败（") + e.what() + "），自动改用节点代理后台更新…");
  }

  // 2. Through the running core's mixed port (the port it really listens on, else the setting's).
  options.timeout_s = PROXIED_FETCH_TIMEOUT_S;
  if (engine.running()) {
    const int port = engine.mixed_port() > 0 ? engine.mixed_port() : setting_port(profile.settings, "mixed_port", 2080);
    if (_port_open("127.0.0.1", port, 0.3)) {
      options.proxy_port = port;
      try {
        FetchResult r = fetch_subscription(url, options);
        engine.log("已通过当前连接的节点在后台更新订阅（未改动系统代理）");
        return r;
      } catch (const SubError& e) {
        check_cancel();
        engine.log(std::string("当前节点代理更新失败（") + e.what() + "），尝试其它可用节点…");
      }
    }
  }

  // 3. Through a temporary one-node core for each of the best candidates.
  std::vector<Json> candidates = _proxy_candidate_nodes(profile);
  if (candidates.size() > MAX_TEMP_CORE_CANDIDATES) candidates.resize(MAX_TEMP_CORE_CANDIDATES);
  if (candidates.empty())
    throw SubError("订阅直连失败，且本地没有可用节点可供代理更新；请先连接一个能上网的节点后再重试");
  std::string last_failure;
  for (const Json& node : candidates) {
    check_cancel();
    const std::string name = text_of(node, "name");
    TempProxyCore core(node, engine.resource_dir(), cancel);
    try {
      if (const Status started = core.start(); !started) throw SubError(started.error());
      if (!_probe_proxy_works(core.port(), DEFAULT_PROBE_TIMEOUT_S, cancel)) {
        check_cancel();
        last_failure = "节点 " + name + " 无法访问外网";
        continue;  // the core closes as it goes out of scope
      }
      options.proxy_port = core.port();
      FetchResult r = fetch_subscription(url, options);
      core.close();
      engine.log("已通过节点「" + name + "」在后台更新订阅（未改动系统代理）");
      return r;
    } catch (const SubError& e) {
      core.close();
      check_cancel();
      last_failure = e.what();
      engine.log("节点「" + name + "」代理更新失败：" + last_failure);
    }
  }
  throw SubError("直连和节点代理都无法更新订阅（" + last_failure + "）。请检查网络，或先连接一个可用节点");
}

}  // namespace orvane
