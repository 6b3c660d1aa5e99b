#include "engine/outbound.h"

#include "engine/json_values.h"

namespace orvane {

using json = nlohmann::ordered_json;

namespace {

// "节点「name」的 field" — names the node without any of its credentials.
std::string _what(const json& node, std::string_view field) {
  return "节点「" + _text_field(node, "name") + "」的 " + std::string(field);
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
  return tls;
}

const json& _field(const json& node, std::string_view key) {
  static const json null_value;
  if (!node.is_object()) return null_value;
  const auto it = node.find(key);
  return it == node.end() ? null_value : *it;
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

void _add_tls_and_transport(json& out, const json& node) {
  json tls = _tls_block(node);
  if (!tls.is_null()) out["tls"] = std::move(tls);
  json transport = _transport_block(node);
  if (!transport.is_null()) out["transport"] = std::move(transport);
}

}  // namespace

json _tls_block(const json& node) {
  const bool reality = _truthy_field(node, "reality");
  if (!_truthy_field(node, "tls") && !reality) return nullptr;
  json tls = json::object();
  tls["enabled"] = true;
  tls["server_name"] = _sni_or_server(node);
  tls["insecure"] = _truthy_field(node, "insecure");
  tls["utls"] = json{{"enabled", true}, {"fingerprint", "chrome"}};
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
    block["type"] = "ws";
    block["path"] = path.empty() ? std::string("/") : path;
    if (!host.empty()) block["headers"] = json{{"Host", host}};
  } else if (transport == "grpc") {
    block["type"] = "grpc";
    block["service_name"] = path;
  } else if (transport == "h2") {
    block["type"] = "http";
    block["host"] = host.empty() ? json::array() : json::array({host});
    block["path"] = path.empty() ? std::string("/") : path;
  } else if (transport == "quic") {
    block["type"] = "quic";
  } else {
    return nullptr;
  }
  return block;
}

json node_to_outbound(const json& node, std::string_view tag) {
  const json& type_value = _field(node, "type");
  const std::string type = _text(type_value);

  json out = json::object();
  out["type"] = type_value.is_null() ? json(std::string()) : type_value;
  out["tag"] = std::string(tag);
  out["server"] = _text_field(node, "server");
  out["server_port"] = _to_int(_field(node, "port"), _what(node, "port"));

  if (type == "shadowsocks") {
    const json& method = _field(node, "method");
    out["method"] = method.is_null() ? std::string("aes-256-gcm") : _text(method);
    out["password"] = _text_field(node, "password");
  } else if (type == "vmess") {
    out["uuid"] = _text_field(node, "uuid");
    out["security"] = "auto";
    if (_truthy_field(node, "alterId")) out["alter_id"] = _to_int(_field(node, "alterId"), _what(node, "alterId"));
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
      tls["server_name"] = node.is_object() && node.contains("sni") ? _text_field(node, "sni")
                                                                    : _text_field(node, "server");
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
    if (_truthy_field(node, "up_mbps")) out["up_mbps"] = _to_int(_field(node, "up_mbps"), _what(node, "up_mbps"));
    if (_truthy_field(node, "down_mbps"))
      out["down_mbps"] = _to_int(_field(node, "down_mbps"), _what(node, "down_mbps"));
    if (_truthy_field(node, "obfs_password")) {
      if (v1)
        out["obfs"] = _text_field(node, "obfs_password");
      else
        out["obfs"] = json{{"type", "salamander"}, {"password", _text_field(node, "obfs_password")}};
    }
  } else if (type == "tuic") {
    std::string uuid = _text_field(node, "uuid");
    out["uuid"] = uuid.empty() ? _text_field(node, "password") : uuid;
    out["password"] = _text_field(node, "password");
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
  json address = _truthy_field(node, "sni") ? json::array({_text_field(node, "sni")})
                                            : _text_list(_field(node, "wg_local"));
  if (!address.empty()) out["address"] = std::move(address);
  std::string key = _text_field(node, "private_key");
  out["private_key"] = key.empty() ? _text_field(node, "password") : key;

  json peer = json::object();
  peer["address"] = _text_field(node, "server");
  peer["port"] = _to_int(_field(node, "port"), _what(node, "port"));
  if (_truthy_field(node, "reality_pbk")) peer["public_key"] = _text_field(node, "reality_pbk");
  json allowed = _text_list(_field(node, "wg_allowed"));
  peer["allowed_ips"] = allowed.empty() ? json::array({"0.0.0.0/0", "::/0"}) : std::move(allowed);
  out["peers"] = json::array({std::move(peer)});
  return out;
}

}  // namespace orvane
