#pragma once
// The node record: one proxy server entry as an ordered JSON object (key order is part of the
// profile file). Readers take a missing key as its default (empty text, 0 or false); creators
// write only their own keys. Plain data: any thread.
//
// Keys beyond the original record. Each is written only when its source gives it, after the
// keys every creator already writes, and is named after the sing-box outbound key it feeds:
//
//   key                     type              meaning (sing-box outbound key)
//   unusable                string            why the node cannot be written into the configuration,
//                                             shown in the list; the engine skips such a node. Texts:
//                                             "不支持的传输方式：{transport}" (xhttp, kcp, …; TCP with
//                                             an HTTP header disguise over TLS is "tcp（HTTP 伪装）";
//                                             without TLS it is stored as transport "http"),
//                                             "不支持的插件：{plugin}", "不支持的混淆方式：{obfs}"
//   fingerprint             string            uTLS fingerprint (tls.utls.fingerprint); absent: "chrome"
//   security                string            VMess cipher (security), e.g. "auto", "aes-128-gcm"
//   max_early_data          integer           WebSocket early data bytes (transport.max_early_data)
//   early_data_header_name  string            its header (transport.early_data_header_name),
//                                             "Sec-WebSocket-Protocol" for links
//   server_ports            list of strings   Hysteria2 port hopping ranges as sing-box writes them,
//                                             "5000:6000", a single port as "443:443" (server_ports);
//                                             `port` is then the first of them
//   hop_interval            string            port hopping interval, e.g. "30s" (hop_interval)
//   obfs                    string            Hysteria2 obfuscation type, "salamander" (obfs.type); the
//                                             password stays in obfs_password
//   plugin, plugin_opts     string            Shadowsocks plugin "obfs-local" or "v2ray-plugin" and its
//                                             options "obfs=http;obfs-host=a.example" (plugin,
//                                             plugin_opts); "simple-obfs" is stored as "obfs-local"
//   congestion_control      string            TUIC congestion control (congestion_control)
//   udp_relay_mode          string            TUIC UDP relay mode (udp_relay_mode)
//   pre_shared_key          string            WireGuard peer pre-shared key (pre_shared_key)
//   reserved                list of integers  WireGuard reserved bytes (reserved)
//   mtu                     integer           WireGuard MTU (mtu)
//
// Existing keys that new sources fill too: `host_header` (trojan links' `host`), `path` (the gRPC
// service name of `serviceName`), `alpn` ("h2,http/1.1"), `insecure` (vmess/vless/trojan links'
// `allowInsecure` / `insecure`; written only when the link has it), `up_mbps` / `down_mbps`
// (nodes::detail::_mbps reads "30 Mbps"), `obfs_password`, `wg_local` (WireGuard interface
// addresses, list of strings; `sni` holds the first, as the configuration reads it),
// `reality_pbk` (WireGuard peer public key), `private_key`, `username` (SSH user, "root" when none).
// `transport` also takes "httpupgrade" and "http" (the HTTP/2-style transport, as "h2"); "raw" is
// stored as "tcp"; transports the configuration cannot express come with `unusable` set.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

using Node = nlohmann::ordered_json;

// The protocol values a node's `type` may take.
inline constexpr std::array<std::string_view, 13> SUPPORTED_TYPES = {
    "shadowsocks", "vmess", "vless",  "trojan",    "hysteria", "hysteria2", "tuic",
    "wireguard",   "ssh",   "anytls", "shadowtls", "socks",    "http"};

inline bool is_supported_type(std::string_view type) {
  for (std::string_view t : SUPPORTED_TYPES) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace orvane
