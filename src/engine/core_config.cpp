#include "engine/core_config.h"

#include <unordered_set>

#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QString>

#include "common/json.h"
#include "engine/config_error.h"
#include "engine/core_path.h"
#include "engine/json_values.h"
#include "engine/outbound.h"
#include "platform/files.h"
#include "store/settings.h"

namespace orvane {

using json = nlohmann::ordered_json;

const std::vector<RuleDef> RULE_DEFS = {
    {"ads", "广告拦截", {"geosite-category-ads-all"}, "block"},
    {"cn_direct", "国内直连", {"geosite-cn", "geoip-cn"}, "direct"},
    {"streaming", "流媒体解锁", {"geosite-netflix", "geosite-youtube", "geosite-disney"}, "select"},
    {"lan", "局域网直连", {}, "direct"},
    {"privacy", "隐私防护", {"geosite-category-ads-all"}, "block"},
};

namespace {

constexpr const char* kProbeUrl = "https://www.gstatic.com/generate_204";

QString _qpath(const std::filesystem::path& p) { return QString::fromStdString(path_to_utf8(p)); }

std::int64_t _port_setting(const json& settings, const char* key, std::int64_t fallback) {
  if (!settings.is_object()) return fallback;
  const auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return fallback;
  return _to_int(*it, std::string("设置 ") + key);
}

bool _group_on(const json& rules, std::string_view key) {
  if (!rules.is_object()) return true;
  const auto it = rules.find(key);
  return it == rules.end() || _truthy(*it);
}

// The three proxy modes. Rule-based: the groups that are on decide, the rest goes to the node.
// Global proxy: everything public goes to the node, so the groups that send public traffic direct
// (mainland sites) or to the node anyway (streaming) drop out; blocking and the private-address
// rule stay. Global direct: nothing goes to the node, so the streaming group drops out; blocking
// and the direct groups stay.
enum class RuleMode { rules, global_proxy, global_direct };

RuleMode _rule_mode(const json& settings) {
  const std::string mode = _text_field(settings, "rule_mode");
  if (mode == "proxy") return RuleMode::global_proxy;
  if (mode == "direct") return RuleMode::global_direct;
  return RuleMode::rules;  // "lan", absent or unknown
}

bool _group_applies(const RuleDef& def, RuleMode mode) {
  switch (mode) {
    case RuleMode::global_proxy:
      return def.outbound == "block" || def.rule_sets.empty();
    case RuleMode::global_direct:
      return def.outbound != "select";
    case RuleMode::rules:
      break;
  }
  return true;
}

// Rule-set declarations of one configuration: each tag at most once, in order of first use, and
// only when its file exists.
class RuleSets {
 public:
  explicit RuleSets(std::filesystem::path rules_dir) : rules_dir_(std::move(rules_dir)) {}

  bool declare(std::string_view tag) {
    for (const auto& d : declared_)
      if (d["tag"].get_ref<const std::string&>() == tag) return true;
    std::filesystem::path file = rules_dir_ / path_from_utf8(std::string(tag) + ".srs");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    file.make_preferred();
    json d = json::object();
    d["type"] = "local";
    d["tag"] = std::string(tag);
    d["format"] = "binary";
    d["path"] = path_to_utf8(file);
    declared_.push_back(std::move(d));
    return true;
  }
  bool is_declared(std::string_view tag) const {
    for (const auto& d : declared_)
      if (d["tag"].get_ref<const std::string&>() == tag) return true;
    return false;
  }
  json take() { return json(std::move(declared_)); }
  bool empty() const { return declared_.empty(); }

 private:
  std::filesystem::path rules_dir_;
  std::vector<json> declared_;
};

json _dns_server_udp(const char* tag, const char* server) {
  json s = json::object();
  s["tag"] = tag;
  s["type"] = "udp";
  s["server"] = server;
  s["server_port"] = 53;
  return s;
}

json _dns_server_https(const char* tag, const char* server) {
  json s = json::object();
  s["tag"] = tag;
  s["type"] = "https";
  s["server"] = server;
  s["detour"] = "select";
  return s;
}

}  // namespace

std::span<const json> _node_span(const json& nodes) {
  if (!nodes.is_array()) return {};
  return nodes.get_ref<const json::array_t&>();
}

bool carries_udp(const json& node) {
  const std::string type = _text_field(node, "type");
  if (type == "http" || type == "ssh" || type == "shadowtls") return false;
  // A plugin tunnels the TCP stream only.
  if (type == "shadowsocks" && _truthy_field(node, "plugin")) return false;
  return !type.empty();
}

std::string node_tag(const json& node) {
  std::string id = _text_field(node, "id");
  return "p-" + (id.empty() ? std::string("x") : id);
}

std::string new_controller_secret() {
  quint32 words[4] = {};
  QRandomGenerator::system()->fillRange(words);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (quint32 w : words)
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(w >> shift) & 0xF]);
  return out;
}

json build_config(std::span<const json> nodes, const json& settings, const json& selected_id,
                  const ConfigOptions& options) {
  const std::int64_t mixed_port = _port_setting(settings, "mixed_port", DEFAULT_MIXED_PORT);
  const std::int64_t api_port = _port_setting(settings, "api_port", DEFAULT_API_PORT);
  const bool tun_mode = _truthy_field(settings, "tun_mode");
  const RuleMode mode = _rule_mode(settings);
  const bool rule_mode_direct = mode == RuleMode::global_direct;
  const bool game_mode = _truthy_field(settings, "game_mode");
  static const json no_rules = json::object();
  const json& rules_setting = settings.is_object() && settings.contains("rules") ? settings["rules"] : no_rules;

  const std::filesystem::path res = options.resource_dir.empty() ? resource_dir() : options.resource_dir;
  std::error_code ec;
  std::filesystem::path abs_res = std::filesystem::absolute(res, ec);
  if (ec) abs_res = res;
  RuleSets rule_sets(abs_res / "assets" / "rules");

  // Nodes: one entry per tag (two entries with one tag make the core reject the whole file), in
  // the given order; WireGuard nodes go to `endpoints`. List entries that are not objects are no
  // nodes, and nodes the core cannot carry as meant are not written; both are left out.
  json outbounds = json::array();
  json endpoints = json::array();
  std::vector<std::string> tags;
  std::vector<std::string> udp_tags;  // the nodes that carry UDP, for game mode
  {
    tags.reserve(nodes.size());
    std::unordered_set<std::string> seen;
    seen.reserve(nodes.size() * 2);
    for (const auto& node : nodes) {
      if (!node.is_object()) continue;               // not a node record
      if (!unusable_reason(node).empty()) continue;  // the core has no form for it
      std::string tag = node_tag(node);
      if (!seen.insert(tag).second) continue;
      if (is_endpoint_node(node))
        endpoints.push_back(node_to_endpoint(node, tag));
      else
        outbounds.push_back(node_to_outbound(node, tag));
      if (game_mode && carries_udp(node)) udp_tags.push_back(tag);
      tags.push_back(std::move(tag));
    }
  }
  outbounds.push_back(json{{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back(json{{"type", "block"}, {"tag", "block"}});
  const bool has_nodes = !tags.empty();

  json inbounds = json::array();
  {
    json mixed = json::object();
    mixed["type"] = "mixed";
    mixed["tag"] = "mixed-in";
    mixed["listen"] = "127.0.0.1";
    mixed["listen_port"] = mixed_port;
    inbounds.push_back(std::move(mixed));
  }
  if (tun_mode) {
    json tun = json::object();
    tun["type"] = "tun";
    tun["tag"] = "tun-in";
    tun["address"] = json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
    tun["auto_route"] = true;
    tun["strict_route"] = true;
    tun["stack"] = "gvisor";
    inbounds.push_back(std::move(tun));
  }

  json route_rules = json::array();
  for (const RuleDef& def : RULE_DEFS) {
    if (!_group_on(rules_setting, def.key) || !_group_applies(def, mode)) continue;
    if (def.rule_sets.empty()) {
      route_rules.push_back(json{{"ip_is_private", true}, {"outbound", std::string(def.outbound)}});
      continue;
    }
    json used = json::array();
    for (std::string_view tag : def.rule_sets)
      if (rule_sets.declare(tag)) used.push_back(std::string(tag));
    if (!used.empty())
      route_rules.push_back(json{{"rule_set", std::move(used)}, {"outbound", std::string(def.outbound)}});
  }

  if (has_nodes) {
    json node_tags(tags);
    json auto_group = json::object();
    auto_group["type"] = "urltest";
    auto_group["tag"] = "auto";
    // Game mode: the automatic choice only among nodes that carry UDP (when there are any), tested
    // more often so it follows the fastest one sooner.
    json auto_members = game_mode ? json(udp_tags) : json::array();
    if (auto_members.empty()) auto_members = node_tags;
    auto_group["outbounds"] = std::move(auto_members);
    auto_group["url"] = kProbeUrl;
    auto_group["interval"] = game_mode ? "1m" : "3m";
    auto_group["tolerance"] = 150;
    auto_group["idle_timeout"] = "20m";
    outbounds.push_back(std::move(auto_group));

    const std::string selected = _text(selected_id);
    std::string default_tag = tags.front();
    if (!selected.empty()) {
      const std::string wanted = "p-" + selected;
      for (const auto& t : tags)
        if (t == wanted) {
          default_tag = wanted;
          break;
        }
    }
    json members = json::array();
    members.get_ref<json::array_t&>().reserve(tags.size() + 1);
    members.push_back("auto");
    for (auto& t : node_tags) members.push_back(std::move(t));
    json selector = json::object();
    selector["type"] = "selector";
    selector["tag"] = "select";
    selector["outbounds"] = std::move(members);
    selector["default"] = default_tag;
    outbounds.push_back(std::move(selector));

    // Mainland names resolve locally in rule-based mode only: global proxy resolves every name
    // remotely, global direct every name locally.
    if (mode == RuleMode::rules) rule_sets.declare("geosite-cn");
  }

  json route = json::object();
  route["rules"] = std::move(route_rules);
  route["final"] = has_nodes && !rule_mode_direct ? "select" : "direct";
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = "local";

  json dns = json::object();
  if (has_nodes) {
    dns["servers"] = json::array({_dns_server_udp("local", "223.5.5.5"), _dns_server_udp("local2", "119.29.29.29"),
                                  _dns_server_https("remote", "1.1.1.1"), _dns_server_https("remote2", "1.0.0.1")});
    json dns_rules = json::array();
    // A DNS rule naming an undeclared rule set passes the core's check but stops it at run time,
    // so the mainland rule is only written when its file is there.
    if (rule_sets.is_declared("geosite-cn"))
      dns_rules.push_back(json{{"rule_set", json::array({"geosite-cn"})}, {"server", "local"}});
    dns_rules.push_back(json{{"clash_mode", "direct"}, {"server", "local"}});
    dns["rules"] = std::move(dns_rules);
    dns["final"] = rule_mode_direct ? "local" : "remote";
  } else {
    dns["servers"] = json::array({_dns_server_udp("local", "223.5.5.5")});
    dns["final"] = "local";
  }
  dns["strategy"] = "ipv4_only";

  if (!rule_sets.empty()) route["rule_set"] = rule_sets.take();

  json clash_api = json::object();
  clash_api["external_controller"] = "127.0.0.1:" + std::to_string(api_port);
  clash_api["secret"] = options.secret.empty() ? new_controller_secret() : options.secret;

  json config = json::object();
  config["log"] = json{{"level", "info"}, {"timestamp", true}};
  config["dns"] = std::move(dns);
  if (!endpoints.empty()) config["endpoints"] = std::move(endpoints);
  config["inbounds"] = std::move(inbounds);
  config["outbounds"] = std::move(outbounds);
  config["route"] = std::move(route);
  config["experimental"] = json{{"clash_api", std::move(clash_api)}};
  return config;
}

std::string config_text(const json& config) { return json_file_bytes(config); }

WrittenConfig write_config(std::span<const json> nodes, const json& settings, const json& selected_id,
                           const std::filesystem::path& data_dir, const ConfigOptions& options) {
  WrittenConfig result;
  result.path = data_dir / "run-config.json";
  result.node_count = nodes.size();
  ConfigOptions opts = options;
  if (opts.secret.empty()) opts.secret = new_controller_secret();
  result.secret = opts.secret;
  const std::string text = config_text(build_config(nodes, settings, selected_id, opts));

  const QString qpath = _qpath(result.path);
  QSaveFile file(qpath);
  bool ok = file.open(QIODevice::WriteOnly);
  // The file carries the controller secret and the nodes' credentials: owner only.
  if (ok) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  ok = ok && file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
  ok = ok && file.commit();
  if (!ok) {
    const QString why = file.errorString();
    file.cancelWriting();
    throw ConfigError("写入配置文件失败：" + path_to_utf8(result.path) + "：" + why.toStdString());
  }
  return result;
}

namespace {

// The first "outbound[N]", "outbounds[N]", "endpoint[N]" or "endpoints[N]" (N of 1 to 9 digits) in
// the text: the kind ("outbound" / "endpoint") and N.
std::optional<std::pair<std::string, std::size_t>> _find_entry_site(std::string_view text) {
  std::size_t best = std::string_view::npos;
  std::optional<std::pair<std::string, std::size_t>> found;
  for (const std::string_view kind : {std::string_view("outbound"), std::string_view("endpoint")}) {
    for (std::size_t at = text.find(kind); at != std::string_view::npos && at < best; at = text.find(kind, at + 1)) {
      std::size_t i = at + kind.size();
      if (i < text.size() && text[i] == 's') ++i;
      if (i >= text.size() || text[i] != '[') continue;
      std::size_t j = ++i;
      while (j < text.size() && j - i < 10 && text[j] >= '0' && text[j] <= '9') ++j;
      if (j == i || j - i > 9 || j >= text.size() || text[j] != ']') continue;
      std::size_t n = 0;
      for (std::size_t k = i; k < j; ++k) n = n * 10 + static_cast<std::size_t>(text[k] - '0');
      best = at;
      found = std::make_pair(std::string(kind), n);
      break;
    }
  }
  return found;
}

}  // namespace

std::optional<CoreErrorNode> node_for_core_error(std::span<const json> nodes, const json& config,
                                                 std::string_view error_text) {
  const auto site = _find_entry_site(error_text);
  if (!site) return std::nullopt;
  CoreErrorNode found;
  found.kind = site->first;
  found.position = site->second;
  const std::string list_key = found.kind + "s";
  if (!config.is_object() || !config.contains(list_key)) return std::nullopt;
  const json& list = config[list_key];
  if (!list.is_array() || found.position >= list.size()) return std::nullopt;
  found.tag = _text_field(list[found.position], "tag");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_object() && node_tag(nodes[i]) == found.tag) {
      found.node_index = i;
      found.node_id = _text_field(nodes[i], "id");
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace orvane
