#include "engine/outbound.h"

#include <cstdint>

#include "engine/json_values.h"

namespace orvane {

using json = nlohmann::ordered_json;

namespace {

std::string _lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string_view _trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool _all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pieces of `text` between commas, trimmed; empty pieces are dropped.
json _comma_list(std::string_view text) {
  json list = json::array();
  while (!text.empty()) {
    const std::size_t at = text.find(',');
    const std::string_view piece = _trimmed(text.substr(0, at));
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    if (!piece.empty()) list.push_back(std::string(piece));
  }
  return list;
}

// The uTLS fingerprint: the node's when the core knows it, else "chrome".
std::string _fingerprint(const NodeView& node) {
  static constexpr std::string_view known[] = {"chrome", "firefox", "edge",    "safari", "360",
                                               "qq",     "ios",     "android", "random", "randomized"};
  const std::string fp = _lower_ascii(node.text("fingerprint"));
  for (std::string_view k : known)
    if (fp == k) return fp;
  return "chrome";
}

// sni-or-server: the node's `sni` when non-empty, else its `server`.
std::string _sni_or_server(const NodeView& node) {
  std::string sni = node.text("sni");
  return sni.empty() ? node.text("server") : sni;
}

// The TLS object of the QUIC-based and other non-shared types: no utls. ALPN names are stored as
// "h2,http/1.1" or as a list.
json _simple_tls(const NodeView& node, bool with_insecure) {
  json tls = json::object();
  tls["enabled"] = true;
  tls["server_name"] = _sni_or_server(node);
  if (with_insecure) tls["insecure"] = node.flag("insecure");
  json alpn = node.list("alpn", ',');
  if (!alpn.empty()) tls["alpn"] = std::move(alpn);
  return tls;
}

// The shared TLS block of vmess, vless and trojan; null without `tls` and `reality`.
json _shared_tls(const NodeView& node) {
  const bool reality = node.flag("reality");
  if (!node.flag("tls") && !reality) return nullptr;
  json tls = json::object();
  tls["enabled"] = true;
  tls["server_name"] = _sni_or_server(node);
  tls["insecure"] = node.flag("insecure");
  json alpn = node.list("alpn", ',');
  if (!alpn.empty()) tls["alpn"] = std::move(alpn);
  json utls = json::object();
  utls["enabled"] = true;
  utls["fingerprint"] = _fingerprint(node);
  tls["utls"] = std::move(utls);
  if (reality) {
    json r = json::object();
    r["enabled"] = true;
    r["public_key"] = node.text("reality_pbk");
    if (node.flag("reality_sid")) r["short_id"] = node.text("reality_sid");
    tls["reality"] = std::move(r);
  }
  return tls;
}

// A WebSocket path that asks for early data in its query ("/ws?ed=2048"): the path without that
// parameter, and its byte count; `bytes` stays 0 when the path carries none.
struct EarlyDataPath {
  std::string path;
  std::int64_t bytes = 0;
};
EarlyDataPath _early_data_from_path(const std::string& path) {
  EarlyDataPath out{path, 0};
  const std::size_t q = path.find('?');
  if (q == std::string::npos) return out;
  std::string kept;
  std::string_view query = std::string_view(path).substr(q + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.substr(0, 3) == "ed=" && _all_digits(piece.substr(3)) && piece.size() <= 12) {
      out.bytes = std::stoll(std::string(piece.substr(3)));
    } else if (!piece.empty()) {
      kept += kept.empty() ? "" : "&";
      kept += piece;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (out.bytes > 0) out.path = path.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  return out;
}

// The transport block of vmess, vless and trojan, chosen by `transport` (absent counts as "tcp");
// null for "tcp" and every word the core has no transport for.
json _transport(const NodeView& node) {
  const json& t = node.value("transport");
  const std::string transport = t.is_null() ? std::string("tcp") : _text(t);
  json block = json::object();
  if (transport == "ws") {
    const std::string host = node.text("host_header");
    EarlyDataPath early = _early_data_from_path(node.text("path"));
    std::string header = "Sec-WebSocket-Protocol";  // where links put the early data
    if (node.flag("max_early_data")) {
      early.bytes = node.integer("max_early_data");
      header = node.text("early_data_header_name");
    }
    block["type"] = "ws";
    block["path"] = early.path.empty() ? std::string("/") : early.path;
    if (!host.empty()) block["headers"] = json{{"Host", host}};
    if (early.bytes > 0 && early.bytes <= UINT32_MAX) {
      block["max_early_data"] = early.bytes;
      if (!header.empty()) block["early_data_header_name"] = header;
    }
  } else if (transport == "grpc") {
    block["type"] = "grpc";
    block["service_name"] = node.text("path");
  } else if (transport == "h2" || transport == "http") {
    const std::string path = node.text("path");
    block["type"] = "http";
    block["host"] = _comma_list(node.text("host_header"));
    block["path"] = path.empty() ? std::string("/") : path;
  } else if (transport == "httpupgrade") {
    const std::string host = node.text("host_header");
    const std::string path = node.text("path");
    block["type"] = "httpupgrade";
    if (!host.empty()) block["host"] = host;
    block["path"] = path.empty() ? std::string("/") : path;
  } else if (transport == "quic") {
    block["type"] = "quic";
  } else {
    return nullptr;
  }
  return block;
}

// Port-hopping ranges as the core writes them ("5000:6000", "443:443"), from a list or from text
// such as "443,5000-6000". Pieces that are not a port or a range of ports are left out.
json _server_ports(const NodeView& node) {
  const json pieces = node.list("server_ports", ',');
  json out = json::array();
  auto port = [](std::string_view text) {
    return _all_digits(text) && text.size() <= 5 && std::stoi(std::string(text)) <= 65535;
  };
  for (const auto& item : pieces) {
    const std::string& piece = item.get_ref<const std::string&>();
    const std::size_t sep = piece.find_first_of(":-");
    const std::string_view from = _trimmed(std::string_view(piece).substr(0, sep));
    const std::string_view to = sep == std::string::npos ? from : _trimmed(std::string_view(piece).substr(sep + 1));
    if (!port(from) || !port(to) || std::stoi(std::string(from)) > std::stoi(std::string(to))) continue;
    out.push_back(std::string(from) + ":" + std::string(to));
  }
  return out;
}

// True for a duration as the core reads it: numbers with units, "1m30s", "250ms".
bool _is_duration(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
    if (digits == 0) return false;
    text.remove_prefix(digits);
    bool unit = false;
    for (std::string_view u : {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h"}) {
      if (text.substr(0, u.size()) == u) {
        text.remove_prefix(u.size());
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  return true;
}

// The hopping interval as a duration text: a plain number counts seconds; a text the core would
// not read is left out (the core then hops at its default pace).
std::string _hop_interval(const NodeView& node) {
  std::string text(_trimmed(node.text("hop_interval")));
  if (_all_digits(text)) return text.find_first_not_of('0') == std::string::npos ? std::string() : text + "s";
  return _is_duration(text) ? text : std::string();
}

// The core's name for a Shadowsocks plugin: simple-obfs goes by "obfs-local".
std::string _plugin_name(const NodeView& node) {
  const std::string plugin = _lower_ascii(std::string(_trimmed(node.text("plugin"))));
  if (plugin == "obfs" || plugin == "simple-obfs" || plugin == "obfs-local") return "obfs-local";
  return plugin;
}

bool _has_transport(std::string_view type) { return type == "vmess" || type == "vless" || type == "trojan"; }

// `username` and `password` of SOCKS and HTTP, only with a user name.
void _add_user(json& out, const NodeView& node) {
  if (!node.flag("username")) return;
  out["username"] = node.text("username");
  out["password"] = node.text("password");
}

}  // namespace

json _tls_block(const json& node) { return _shared_tls(NodeView(node)); }

json _transport_block(const json& node) { return _transport(NodeView(node)); }

std::string unusable_reason(const json& node_json) {
  const NodeView node(node_json);
  std::string reason = node.text("unusable");
  if (!reason.empty()) return reason;
  const std::string type = node.text("type");
  if (_has_transport(type)) {
    const std::string transport = node.text("transport");
    static constexpr std::string_view known[] = {"", "tcp", "ws", "grpc", "h2", "http", "httpupgrade", "quic"};
    bool ok = false;
    for (std::string_view k : known) ok = ok || transport == k;
    if (!ok) return "不支持的传输方式：" + transport;
  }
  if (type == "shadowsocks" && node.flag("plugin")) {
    const std::string plugin = _plugin_name(node);
    if (plugin != "obfs-local" && plugin != "v2ray-plugin") return "不支持的插件：" + node.text("plugin");
  }
  return {};
}

json node_to_outbound(const json& node_json, std::string_view tag) {
  const NodeView node(node_json);
  const json& type_value = node.value("type");
  const std::string type = _text(type_value);

  json out = json::object();
  out.get_ref<json::object_t&>().reserve(10);
  out["type"] = type_value.is_null() ? json(std::string()) : type_value;
  out["tag"] = std::string(tag);
  out["server"] = node.text("server");
  out["server_port"] = node.integer("port");

  if (type == "shadowsocks") {
    const json& method = node.value("method");
    out["method"] = method.is_null() ? std::string("aes-256-gcm") : _text(method);
    out["password"] = node.text("password");
    if (node.flag("plugin")) {
      out["plugin"] = _plugin_name(node);
      out["plugin_opts"] = node.text("plugin_opts");
    }
  } else if (type == "vmess" || type == "vless") {
    out["uuid"] = node.text("uuid");
    if (type == "vmess") {
      const std::string security = _lower_ascii(node.text("security"));
      out["security"] = security.empty() ? std::string("auto") : security;
      if (node.flag("alterId")) out["alter_id"] = node.integer("alterId");
    } else if (node.flag("flow")) {
      out["flow"] = node.text("flow");
    }
    json tls = _shared_tls(node);
    if (!tls.is_null()) out["tls"] = std::move(tls);
    json transport = _transport(node);
    if (!transport.is_null()) out["transport"] = std::move(transport);
  } else if (type == "trojan") {
    out["password"] = node.text("password");
    json tls = _shared_tls(node);
    if (tls.is_null()) {
      // Trojan always runs over TLS, even when the share link said otherwise. Here a `sni` that
      // is present wins even when empty.
      tls = json::object();
      tls["enabled"] = true;
      tls["server_name"] = node.has("sni") ? node.text("sni") : node.text("server");
    }
    out["tls"] = std::move(tls);
    json transport = _transport(node);
    if (!transport.is_null()) out["transport"] = std::move(transport);
  } else if (type == "hysteria" || type == "hysteria2") {
    // Hysteria (v1) names its password `auth_str` and takes the obfuscation password as plain
    // text; Hysteria2 has `password` and an obfuscator object.
    const bool v1 = type == "hysteria";
    out[v1 ? "auth_str" : "password"] = node.text("password");
    out["tls"] = _simple_tls(node, true);
    if (node.flag("up_mbps")) out["up_mbps"] = node.integer("up_mbps");
    if (node.flag("down_mbps")) out["down_mbps"] = node.integer("down_mbps");
    if (node.flag("obfs_password")) {
      if (v1) {
        out["obfs"] = node.text("obfs_password");
      } else {
        const std::string obfs = _lower_ascii(node.text("obfs"));
        out["obfs"] =
            json{{"type", obfs.empty() ? std::string("salamander") : obfs}, {"password", node.text("obfs_password")}};
      }
    }
    json ports = _server_ports(node);
    if (!ports.empty()) {
      out["server_ports"] = std::move(ports);
      std::string interval = _hop_interval(node);
      if (!interval.empty()) out["hop_interval"] = std::move(interval);
    }
  } else if (type == "tuic") {
    std::string uuid = node.text("uuid");
    out["uuid"] = uuid.empty() ? node.text("password") : uuid;
    out["password"] = node.text("password");
    if (node.flag("congestion_control")) out["congestion_control"] = _lower_ascii(node.text("congestion_control"));
    if (node.flag("udp_relay_mode")) out["udp_relay_mode"] = _lower_ascii(node.text("udp_relay_mode"));
    out["tls"] = _simple_tls(node, true);
  } else if (type == "wireguard") {
    std::string key = node.text("private_key");
    out["private_key"] = key.empty() ? node.text("password") : key;
    if (node.flag("reality_pbk")) out["peer_public_key"] = node.text("reality_pbk");
    if (node.flag("sni")) out["address"] = json::array({node.text("sni")});
  } else if (type == "ssh") {
    std::string user = node.text("uuid");
    if (user.empty()) user = node.text("username");
    if (user.empty()) user = "root";
    out["user"] = user;
    out["password"] = node.text("password");
  } else if (type == "anytls") {
    out["password"] = node.text("password");
    out["tls"] = _simple_tls(node, true);
  } else if (type == "shadowtls") {
    out["password"] = node.text("password");
    out["version"] = 3;  // the protocol version is a number for the core
    out["tls"] = _simple_tls(node, false);
  } else if (type == "socks") {
    out["version"] = "5";
    _add_user(out, node);
  } else if (type == "http") {
    _add_user(out, node);
  }
  return out;
}

bool is_endpoint_node(const json& node) { return NodeView(node).text("type") == "wireguard"; }

json node_to_endpoint(const json& node_json, std::string_view tag) {
  const NodeView node(node_json);
  json out = json::object();
  out["type"] = "wireguard";
  out["tag"] = std::string(tag);
  if (node.flag("mtu")) {
    const std::int64_t mtu = node.integer("mtu");
    if (mtu > 0 && mtu <= 65535) out["mtu"] = mtu;
  }
  json address = node.flag("sni") ? json::array({node.text("sni")}) : node.list("wg_local");
  if (!address.empty()) out["address"] = std::move(address);
  std::string key = node.text("private_key");
  out["private_key"] = key.empty() ? node.text("password") : key;

  json peer = json::object();
  peer["address"] = node.text("server");
  peer["port"] = node.integer("port");
  if (node.flag("reality_pbk")) peer["public_key"] = node.text("reality_pbk");
  if (node.flag("pre_shared_key")) peer["pre_shared_key"] = node.text("pre_shared_key");
  json allowed = node.list("wg_allowed");
  peer["allowed_ips"] = allowed.empty() ? json::array({"0.0.0.0/0", "::/0"}) : std::move(allowed);
  // Reserved bytes: three numbers 0-255 (the only form the core takes); anything else is left out.
  const json& reserved = node.value("reserved");
  if (reserved.is_array() && reserved.size() == 3) {
    bool bytes = true;
    for (const auto& b : reserved)
      bytes = bytes && (b.is_number_integer() || b.is_number_unsigned()) && b.get<std::int64_t>() >= 0 &&
              b.get<std::int64_t>() <= 255;
    if (bytes) peer["reserved"] = reserved;
  }
  out["peers"] = json::array({std::move(peer)});
  return out;
}

}  // namespace orvane
