#pragma once
// Translation of one stored node into the object the sing-box core knows it by. Pure functions:
// the node is only read. Any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

// The node as an entry of the configuration's `outbounds` list, keys in a fixed order: `type`,
// `tag`, `server`, `server_port`, then the keys of the node's type. The core judges the result;
// nothing is validated here beyond the whole-number fields (`port`, `alterId`, `up_mbps`,
// `down_mbps`, `max_early_data`, `mtu`), whose failed conversion throws ConfigError. Values the
// core would refuse in a way that stops the whole file (a port-hopping range or interval it cannot
// read) are left out instead.
//
// WireGuard nodes are translated too (the form older cores took), but the core since 1.13 only
// accepts WireGuard as an endpoint: configurations use node_to_endpoint for them (see
// is_endpoint_node).
nlohmann::ordered_json node_to_outbound(const nlohmann::ordered_json& node, std::string_view tag);

// Why the core cannot carry the node as its provider meant it: the node's own `unusable` reason,
// else a transport or Shadowsocks plugin the core has no form for ("不支持的传输方式：xhttp",
// "不支持的插件：kcptun"). Empty when it can. Configurations leave such nodes out rather than
// write them as something else (a transport they do not know as plain TCP).
std::string unusable_reason(const nlohmann::ordered_json& node);

// True for nodes that the core takes as an entry of `endpoints` rather than `outbounds`
// (WireGuard).
bool is_endpoint_node(const nlohmann::ordered_json& node);

// A WireGuard node as an entry of the configuration's `endpoints` list: `type`, `tag`, `address`
// (the node's `sni`, else its stored local addresses; left out when it has neither),
// `private_key` (else the node's `password`), and one peer with `address`, `port`, `public_key`
// (when the node has one) and `allowed_ips` (the stored allowed addresses, else every address).
nlohmann::ordered_json node_to_endpoint(const nlohmann::ordered_json& node, std::string_view tag);

// The shared TLS block of vmess, vless and trojan; null when the node has neither `tls` nor
// `reality`.
nlohmann::ordered_json _tls_block(const nlohmann::ordered_json& node);

// The transport block of vmess, vless and trojan; null for "tcp" and every unknown transport.
nlohmann::ordered_json _transport_block(const nlohmann::ordered_json& node);

}  // namespace orvane
