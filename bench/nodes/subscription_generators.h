#pragma once
// Generated subscription texts of realistic shape for the benchmarks. Deterministic: the same
// count gives the same text.
#include <string>

namespace orvane::bench {

// A Clash YAML configuration with `count` proxies (ss, vmess with ws-opts, vless with
// reality-opts, trojan and hysteria2 in turn) and a proxy group naming them all.
std::string clash_yaml(int count);
// `count` share links (vmess, vless, trojan, ss, hysteria2 in turn), one per line.
std::string link_list(int count);
// link_list, base64-encoded with line breaks every 76 characters.
std::string base64_link_list(int count);
// A sing-box configuration with `count` proxy outbounds plus direct, block and a selector.
std::string singbox_json(int count);

}  // namespace orvane::bench
