#include "engine/outbound.h"

#include <cstdint>

#include "engine/json_values.h"

namespace orvane {

using json = nlohmann::ordered_json;

namespace {

// "节点「name」的 field" — names the node without any of its credentials.
std::string _what(const json& node, std::string_view field) {
  return "节点「" + _text_field(node, "name") + "」的 " + std::string(field);
}

const json& _field(const json& node, std::string_view key) {
  static const json null_value;
  if (!node.is_object()) return null_value;
  const auto it = node.find(key);
  return it == node.end() ? null_value : *it;
}

// A whole-number field; the error message is only built when the conversion fails.
std::int64_t _node_int(const json& node, std::string_view key) {
  const json& value = _field(node, key);
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return _to_int(value, _what(node, key));
}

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

// The pieces of `text` between separators, trimmed; empty pieces are dropped.
json _split_list(std::string_view text, char separator) {
  json list = json::array();
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    const std::string_view piece = _trimmed(text.substr(0, at));
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    if (!piece.empty()) list.push_back(std::string(piece));
  }
  return list;
}

// A list of texts from a value stored as a list or as one text; empty entries are dropped.
json _text_list(const json& value) {
  json list = json::array();
  if (value.is_array()) {
    for (const auto& item : value) {
      std::string text = _text(item);
      if (!text.empty()) list.push_back(std::move(text));
    }
  } else {
    std::string text = _text(value);
    if (!text.empty()) list.push_back(std::move(text));
  }
  return list;
}

bool _all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The uTLS fingerprint: the node's when the core knows it, else "chrome".
std::string _fingerprint(const json& node) {
  static constexpr std::string_view known[] = {"chrome", "firefox", "edge",    "safari", "360",
                                               "qq",     "ios",     "android", "random", "randomized"};
  const std::string fp = _lower_ascii(_text_field(node, "fingerprint"));
  for (std::string_view k : known)
    if (fp == k) return fp;
  return "chrome";
}

json _utls(const json& node) {
  json utls = json::object();
  utls["enabled"] = true;
  utls["fingerprint"] = _fingerprint(node);
  return utls;
}

// The node's ALPN names, stored as "h2,http/1.1" or as a list.
json _alpn(const json& node) {
  const json& value = _field(node, "alpn");
  return value.is_array() ? _text_list(value) : _split_list(_text(value), ',');
}

// sni-or-server: the node's `sni` when non-empty, else its `server`.
std::string _sni_or_server(const json& node) {
  std::string sni = _text_field(node, "sni");
  return sni.empty() ? _text_field(node, "server") : sni;
}

// The TLS object of the QUIC-based and other non-shared types: no utls.
json _simple_tls(const json& node, bool with_insecure) {
  json tls = json::object();
  tls["enabled"] = true;
  tls["server_name"] = _sni_or_server(node);
  if (with_insecure) tls["insecure"] = _truthy_field(node, "insecure");
  json alpn = _alpn(node);
  if (!alpn.empty()) tls["alpn"] = std::move(alpn);
  return tls;
}

void _add_tls_and_transport(json& out, const json& node) {
  json tls = _tls_block(node);
  if (!tls.is_null()) out["tls"] = std::move(tls);
  json transport = _transport_block(node);
  if (!transport.is_null()) out["transport"] = std::move(transport);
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

// Port-hopping ranges as the core writes them ("5000:6000", "443:443"), from a list or from text
// such as "443,5000-6000". Pieces that are not a port or a range of ports are left out.
json _server_ports(const json& node) {
  const json& value = _field(node, "server_ports");
  json pieces = value.is_array() ? _text_list(value) : _split_list(_text(value), ',');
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
std::string _hop_interval(const json& node) {
  std::string text(_trimmed(_text_field(node, "hop_interval")));
  if (_all_digits(text)) return text.find_first_not_of('0') == std::string::npos ? std::string() : text + "s";
  return _is_duration(text) ? text : std::string();
}

// The core's name for a Shadowsocks plugin: simple-obfs goes by "obfs-local".
std::string _plugin_name(const json& node) {
  const std::string plugin = _lower_ascii(std::string(_trimmed(_text_field(node, "plugin"))));
  if (plugin == "obfs" || plugin == "simple-obfs" || plugin == "obfs-local") return "obfs-local";
  return plugin;
}

bool _has_transport(std::string_view type) { return type == "vmess" || type == "vless" || type == "trojan"; }

}  // namespace

json _tls_block(const json& node) {
  const bool reality = _truthy_field(node, "reality");
  if (!_truthy_field(node, "tls") && !reality) return nullptr;
  json tls = json::object();
  tls["enabled"] = true;
  tls["server_name"] = _sni_or_server(node);
  tls["insecure"] = _truthy_field(node, "insecure");
  json alpn = _alpn(node);
  if (!alpn.empty()) tls["alpn"] = std::move(alpn);
  tls["utls"] = _utls(node);
  if (reality) {
    json r = json::object();
    r["enabled"] = true;
    r["public_key"] = _text_field(node, "reality_pbk");
    if (_truthy_field(node, "reality_sid")) r["short_id"] = _text_field(node, "reality_sid");
    tls["reality"] = std::move(r);
  }
  return tls;
}

json _transport_block(const json& node) {
  const json& t = _field(node, "transport");
  const std::string transport = t.is_null() ? std::string("tcp") : _text(t);
  const std::string path = _text_field(node, "path");
  const std::string host = _text_field(node, "host_header");
  json block = json::object();
  if (transport == "ws") {
    EarlyDataPath early = _early_data_from_path(path);
    std::string header = "Sec-WebSocket-Protocol";  // where links put the early data
    if (_truthy_field(node, "max_early_data")) {
      early.bytes = _node_int(node, "max_early_data");
      header = _text_field(node, "early_data_header_name");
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
    block["service_name"] = path;
  } else if (transport == "h2" || transport == "http") {
    block["type"] = "http";
    block["host"] = _split_list(host, ',');
    block["path"] = path.empty() ? std::string("/") : path;
  } else if (transport == "httpupgrade") {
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

std::string unusable_reason(const json& node) {
  std::string reason = _text_field(node, "unusable");
  if (!reason.empty()) return reason;
  const std::string type = _text_field(node, "type");
  if (_has_transport(type)) {
    const std::string transport = _text_field(node, "transport");
    static constexpr std::string_view known[] = {"", "tcp", "ws", "grpc", "h2", "http", "httpupgrade", "quic"};
    bool ok = false;
    for (std::string_view k : known) ok = ok || transport == k;
    if (!ok) return "不支持的传输方式：" + transport;
  }
  if (type == "shadowsocks" && _truthy_field(node, "plugin")) {
    const std::string plugin = _plugin_name(node);
    if (plugin != "obfs-local" && plugin != "v2ray-plugin") return "不支持的插件：" + _text_field(node, "plugin");
  }
  return {};
}

json node_to_outbound(const json& node, std::string_view tag) {
  const json& type_value = _field(node, "type");
  const std::string type = _text(type_value);

  json out = json::object();
  out.get_ref<json::object_t&>().reserve(10);
  out["type"] = type_value.is_null() ? json(std::string()) : type_value;
  out["tag"] = std::string(tag);
  out["server"] = _text_field(node, "server");
  out["server_port"] = _node_int(node, "port");

  if (type == "shadowsocks") {
    const json& method = _field(node, "method");
    out["method"] = method.is_null() ? std::string("aes-256-gcm") : _text(method);
    out["password"] = _text_field(node, "password");
    if (_truthy_field(node, "plugin")) {
      out["plugin"] = _plugin_name(node);
      out["plugin_opts"] = _text_field(node, "plugin_opts");
    }
  } else if (type == "vmess") {
    out["uuid"] = _text_field(node, "uuid");
    const std::string security = _lower_ascii(_text_field(node, "security"));
    out["security"] = security.empty() ? std::string("auto") : security;
    if (_truthy_field(node, "alterId")) out["alter_id"] = _node_int(node, "alterId");
    _add_tls_and_transport(out, node);
  } else if (type == "vless") {
    out["uuid"] = _text_field(node, "uuid");
    if (_truthy_field(node, "flow")) out["flow"] = _text_field(node, "flow");
    _add_tls_and_transport(out, node);
  } else if (type == "trojan") {
    out["password"] = _text_field(node, "password");
    json tls = _tls_block(node);
    if (tls.is_null()) {
      // Trojan always runs over TLS, even when the share link said otherwise. Here a `sni` that
      // is present wins even when empty.
      tls = json::object();
      tls["enabled"] = true;
      tls["server_name"] =
          node.is_object() && node.contains("sni") ? _text_field(node, "sni") : _text_field(node, "server");
    }
    out["tls"] = std::move(tls);
    json transport = _transport_block(node);
    if (!transport.is_null()) out["transport"] = std::move(transport);
  } else if (type == "hysteria" || type == "hysteria2") {
    // Hysteria (v1) names its password `auth_str` and takes the obfuscation password as plain
    // text; Hysteria2 has `password` and an obfuscator object.
    const bool v1 = type == "hysteria";
    out[v1 ? "auth_str" : "password"] = _text_field(node, "password");
    out["tls"] = _simple_tls(node, true);
    if (_truthy_field(node, "up_mbps")) out["up_mbps"] = _node_int(node, "up_mbps");
    if (_truthy_field(node, "down_mbps")) out["down_mbps"] = _node_int(node, "down_mbps");
    if (_truthy_field(node, "obfs_password")) {
      if (v1) {
        out["obfs"] = _text_field(node, "obfs_password");
      } else {
        const std::string obfs = _lower_ascii(_text_field(node, "obfs"));
        out["obfs"] = json{{"type", obfs.empty() ? std::string("salamander") : obfs},
                           {"password", _text_field(node, "obfs_password")}};
      }
    }
    json ports = _server_ports(node);
    if (!ports.empty()) {
      out["server_ports"] = std::move(ports);
      std::string interval = _hop_interval(node);
      if (!interval.empty()) out["hop_interval"] = std::move(interval);
    }
  } else if (type == "tuic") {
    std::string uuid = _text_field(node, "uuid");
    out["uuid"] = uuid.empty() ? _text_field(node, "password") : uuid;
    out["password"] = _text_field(node, "password");
    if (_truthy_field(node, "congestion_control"))
      out["congestion_control"] = _lower_ascii(_text_field(node, "congestion_control"));
    if (_truthy_field(node, "udp_relay_mode"))
      out["udp_relay_mode"] = _lower_ascii(_text_field(node, "udp_relay_mode"));
    out["tls"] = _simple_tls(node, true);
  } else if (type == "wireguard") {
    std::string key = _text_field(node, "private_key");
    out["private_key"] = key.empty() ? _text_field(node, "password") : key;
    if (_truthy_field(node, "reality_pbk")) out["peer_public_key"] = _text_field(node, "reality_pbk");
    if (_truthy_field(node, "sni")) out["address"] = json::array({_text_field(node, "sni")});
  } else if (type == "ssh") {
    std::string user = _text_field(node, "uuid");
    if (user.empty()) user = _text_field(node, "username");
    if (user.empty()) user = "root";
    out["user"] = user;
    out["password"] = _text_field(node, "password");
  } else if (type == "anytls") {
    out["password"] = _text_field(node, "password");
    out["tls"] = _simple_tls(node, true);
  } else if (type == "shadowtls") {
    out["password"] = _text_field(node, "password");
    out["version"] = 3;  // the protocol version is a number for the core
    out["tls"] = _simple_tls(node, false);
  } else if (type == "socks") {
    out["version"] = "5";
    if (_truthy_field(node, "username")) {
      out["username"] = _text_field(node, "username");
      out["password"] = _text_field(node, "password");
    }
  } else if (type == "http") {
    if (_truthy_field(node, "username")) {
      out["username"] = _text_field(node, "username");
      out["password"] = _text_field(node, "password");
    }
  }
  return out;
}

bool is_endpoint_node(const json& node) { return _text_field(node, "type") == "wireguard"; }

json node_to_endpoint(const json& node, std::string_view tag) {
  json out = json::object();
  out["type"] = "wireguard";
  out["tag"] = std::string(tag);
  if (_truthy_field(node, "mtu")) {
    const std::int64_t mtu = _node_int(node, "mtu");
    if (mtu > 0 && mtu <= 65535) out["mtu"] = mtu;
  }
  json address =
      _truthy_field(node, "sni") ? json::array({_text_field(node, "sni")}) : _text_list(_field(node, "wg_local"));
  if (!address.empty()) out["address"] = std::move(address);
  std::string key = _text_field(node, "private_key");
  out["private_key"] = key.empty() ? _text_field(node, "password") : key;

  json peer = json::object();
  peer["address"] = _text_field(node, "server");
  peer["port"] = _node_int(node, "port");
  if (_truthy_field(node, "reality_pbk")) peer["public_key"] = _text_field(node, "reality_pbk");
  if (_truthy_field(node, "pre_shared_key")) peer["pre_shared_key"] = _text_field(node, "pre_shared_key");
  json allowed = _text_list(_field(node, "wg_allowed"));
  peer["allowed_ips"] = allowed.empty() ? json::array({"0.0.0.0/0", "::/0"}) : std::move(allowed);
  // Reserved bytes: three numbers 0-255 (the only form the core takes); anything else is left out.
  const json& reserved = _field(node, "reserved");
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
