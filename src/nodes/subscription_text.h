#pragma once
// Subscription documents: a sing-box JSON configuration, a Clash/Mihomo YAML configuration, a
// base64-encoded link list or a plain link list, recognised by shape and turned into nodes.
// No state: every function may be called from any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes/node.h"

namespace orvane {

// The largest subscription body that is read: real ones stay below a few megabytes, and every
// parse works on sizes far from the limits of any integer type. A body over it gives no nodes
// (and no usage lines from the document).
inline constexpr std::size_t MAX_SUBSCRIPTION_BYTES = std::size_t{32} << 20;

// The most nodes read from one subscription text: real lists hold a few thousand at most, while an
// endless or hostile list would take the memory of the whole machine (400 000 nodes of a 9.6 MB
// list took 500 MB). Parsing stops there.
inline constexpr std::size_t MAX_SUBSCRIPTION_NODES = 50000;

// Shown when a subscription text holds more nodes than that.
inline constexpr const char* TOO_MANY_NODES_MESSAGE = "订阅节点过多（超过 50000 个），只读取了前 50000 个";

// The nodes of a subscription text in document order, each with a new id, at most
// MAX_SUBSCRIPTION_NODES of them; empty when the text holds none or is longer than MAX_SUBSCRIPTION_BYTES. Info nodes
// are left out of JSON and YAML documents (link lines keep them). Never throws: on exhaustion it returns what it has.
// Text that is not well-formed UTF-8 is read with each bad sequence as U+FFFD.
std::vector<Node> parse_subscription_text(std::string_view text) noexcept;

// parse_subscription_text with what the caller may tell the user: at most `max_nodes` nodes, whether
// the text held more (`over_limit`; `nodes` then holds the first ones), `skipped`, the number of
// non-empty lines of a link list that gave no node, or of entries of a JSON or YAML document that were
// unusable (info nodes left out of a document are not counted), and `unsupported`, the protocols of
// link lines and document entries that were read but have no support ("ssr", "snell"), each once, in
// order of first appearance; those are not counted in `skipped`.
struct ParsedNodes {
  std::vector<Node> nodes;
  bool over_limit = false;
  std::size_t skipped = 0;
  std::vector<std::string> unsupported;
};
ParsedNodes parse_subscription_nodes(std::string_view text, std::size_t max_nodes = MAX_SUBSCRIPTION_NODES) noexcept;

// "不支持的协议：ssr、snell" for the import report; empty when every protocol read has support.
std::string unsupported_protocols_text(const ParsedNodes& parsed);

}  // namespace orvane

namespace orvane::nodes::detail {

// Name keywords of the pseudo-nodes that carry account information.
inline constexpr std::array<std::string_view, 11> INFO_KEYWORDS = {
    "剩余", "流量", "重置", "到期", "防失联", "套餐", "有效期", "过期时间", "expire", "traffic", "reset"};

// Clash proxy type to node type; other types are used as they are (trimmed, lowercased).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> CLASH_TYPE_MAP = {{
    {"ss", "shadowsocks"},
    {"shadowsocks", "shadowsocks"},
    {"socks", "socks"},
    {"socks4", "socks"},
    {"socks5", "socks"},
    {"http", "http"},
    {"https", "http"},
    {"hysteria", "hysteria"},
    {"hysteria2", "hysteria2"},
    {"hy2", "hysteria2"},
    {"vmess", "vmess"},
    {"vless", "vless"},
    {"trojan", "trojan"},
    {"tuic", "tuic"},
    {"wireguard", "wireguard"},
    {"anytls", "anytls"},
}};

// sing-box outbound types that are never nodes.
inline constexpr std::array<std::string_view, 8> SINGBOX_NON_NODE_TYPES = {
    "direct", "block", "selector", "urltest", "dns", "compatible", "reject", "pass"};

// True when the lowercased name contains an info keyword.
bool _is_info_node(std::string_view name) noexcept;

// The lowercase scheme of a line in URL form ("ssr" of "ssr://…"), or empty when the text before
// "://" is no scheme (a scheme begins with a letter and holds letters, digits, "+", "-", ".").
std::string _link_scheme(std::string_view line);

// One entry of a Clash `proxies` list, or one sing-box outbound object, to a node. Nothing when
// the entry is unusable (not a map, a whole-number field that is not one). May throw
// std::bad_alloc only.
std::optional<Node> _clash_proxy_to_node(const Node& proxy);
std::optional<Node> _singbox_outbound_to_node(const Node& outbound);
// One entry of a sing-box `endpoints` list (WireGuard) to a node, its first peer as the server.
std::optional<Node> _singbox_endpoint_to_node(const Node& endpoint);

}  // namespace orvane::nodes::detail
