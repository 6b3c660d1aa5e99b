#pragma once
// Share links: one line in URL form (vmess, vless, trojan, ss, hysteria, hy, hysteria2, hy2, socks,
// socks4, socks5, http, https, tuic, anytls, wireguard, wg, ssh) turned into a new Node. No state: every function may
// be called from any thread.
#include <array>
#include <optional>
#include <string_view>

#include "nodes/node.h"

namespace orvane {

// One line of text to a new node (with a new id), or nothing when the line is not a supported,
// well-formed link. The scheme is compared in lowercase. Never throws. Text that is not
// well-formed UTF-8 is read with each bad sequence as U+FFFD.
std::optional<Node> parse_share_link(std::string_view line) noexcept;

// A parser takes the whole (trimmed, well-formed UTF-8) link. It gives nothing or throws on
// malformed input; parse_share_link turns both into nothing.
using LinkParser = std::optional<Node> (*)(std::string_view link);

struct SchemeParser {
  std::string_view scheme;  // lowercase
  LinkParser parse;
};

std::optional<Node> parse_vmess(std::string_view link);
std::optional<Node> parse_vless(std::string_view link);
std::optional<Node> parse_trojan(std::string_view link);
std::optional<Node> parse_ss(std::string_view link);
std::optional<Node> parse_hysteria(std::string_view link);
std::optional<Node> parse_socks_http(std::string_view link);
std::optional<Node> parse_tuic(std::string_view link);
std::optional<Node> parse_anytls(std::string_view link);
std::optional<Node> parse_wireguard(std::string_view link);
std::optional<Node> parse_ssh(std::string_view link);

// Scheme to parser, 18 entries.
inline constexpr std::array<SchemeParser, 18> PARSERS = {{
    {"vmess", parse_vmess},
    {"vless", parse_vless},
    {"trojan", parse_trojan},
    {"ss", parse_ss},
    {"hysteria", parse_hysteria},
    {"hy", parse_hysteria},
    {"hysteria2", parse_hysteria},
    {"hy2", parse_hysteria},
    {"socks", parse_socks_http},
    {"socks4", parse_socks_http},
    {"socks5", parse_socks_http},
    {"http", parse_socks_http},
    {"https", parse_socks_http},
    {"tuic", parse_tuic},
    {"anytls", parse_anytls},
    {"wireguard", parse_wireguard},
    {"wg", parse_wireguard},
    {"ssh", parse_ssh},
}};

}  // namespace orvane
