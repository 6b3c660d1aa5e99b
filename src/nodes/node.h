#pragma once
// The node record: one proxy server entry as an ordered JSON object (key order is part of the
// profile file). Readers take a missing key as its default (empty text, 0 or false); creators
// write only their own keys. Plain data: any thread.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

using Node = nlohmann::ordered_json;

// The protocol values a node's `type` may take.
inline constexpr std::array<std::string_view, 13> SUPPORTED_TYPES = {
    "shadowsocks", "vmess", "vless", "trojan", "hysteria", "hysteria2", "tuic",
    "wireguard", "ssh", "anytls", "shadowtls", "socks", "http"};

inline bool is_supported_type(std::string_view type) {
  for (std::string_view t : SUPPORTED_TYPES) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace orvane
