#pragma once
// The main core's configuration, built from the profile's nodes and settings, and its file
// `run-config.json`. Pure functions apart from write_config (which writes the file) and the
// rule-set look-up (which asks whether six files exist). Any thread: callers pass snapshots.
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

// One switchable rule group; RULE_DEFS holds them in routing order.
struct RuleDef {
  std::string_view key;
  std::string_view label;
  std::vector<std::string_view> rule_sets;  // empty: the private-address rule
  std::string_view outbound;
};
extern const std::vector<RuleDef> RULE_DEFS;

struct ConfigOptions {
  // Where `assets/rules/{tag}.srs` are looked for; empty: the executable's folder.
  std::filesystem::path resource_dir;
  // The controller's secret; empty: a fresh random one (see new_controller_secret).
  std::string secret;
};

// The records of a JSON node list; empty for anything that is not an array.
std::span<const nlohmann::ordered_json> _node_span(const nlohmann::ordered_json& nodes);

// The tag the core knows a node by: "p-" and its id, "p-x" for a node without an id.
std::string node_tag(const nlohmann::ordered_json& node);

// Whether the node's protocol relays UDP through the core (HTTP and SSH proxies and Shadowsocks
// behind a plugin do not).
bool carries_udp(const nlohmann::ordered_json& node);

// 32 lowercase hexadecimal characters (128 bits) from the system's cryptographic generator.
std::string new_controller_secret();

// The full configuration: keys `log`, `dns`, `endpoints` (only with WireGuard nodes), `inbounds`,
// `outbounds`, `route`, `experimental`. `nodes` is a list of node records, `settings` the profile's
// settings object, `selected_id` its `selected` (text or null). Nodes sharing a tag keep only the
// first; list entries that are not objects and unusable nodes (see unusable_reason) are skipped. Throws ConfigError for
// a port setting or node field that is not a whole number. The node list may be given as a JSON array (anything else
// counts as no nodes) or as a span of records, e.g. a store snapshot's vector.
//
// `rule_mode` decides where traffic that no rule group claims goes, and which groups apply:
// "lan" (rule-based, also absent or unknown) applies every group that is on and sends the rest to
// the selector; "proxy" (global proxy) keeps only the blocking groups and the private-address rule,
// sends everything else to the selector and resolves every name remotely; "direct" (global direct)
// drops the group that sends traffic to the selector and sends everything else direct, resolving
// locally. `game_mode` limits the automatic group to nodes that carry UDP and tests it every minute.
nlohmann::ordered_json build_config(std::span<const nlohmann::ordered_json> nodes,
                                    const nlohmann::ordered_json& settings, const nlohmann::ordered_json& selected_id,
                                    const ConfigOptions& options = {});
template <std::same_as<nlohmann::ordered_json> Nodes>
nlohmann::ordered_json build_config(const Nodes& nodes, const nlohmann::ordered_json& settings,
                                    const nlohmann::ordered_json& selected_id, const ConfigOptions& options = {}) {
  return build_config(_node_span(nodes), settings, selected_id, options);
}

// The file form of a configuration: UTF-8, non-ASCII characters as themselves, indented by two
// spaces, CR LF line ends, ending with a line end.
std::string config_text(const nlohmann::ordered_json& config);

struct WrittenConfig {
  std::filesystem::path path;  // run-config.json in the data folder
  std::size_t node_count = 0;  // nodes passed in, before duplicates are dropped
  std::string secret;          // the controller secret written into the file
};

// Builds the configuration and replaces `run-config.json` in `data_dir` with it in one rename
// (readable by the owner only). Throws ConfigError when building or writing fails; a failed write
// leaves the previous file as it was.
WrittenConfig write_config(std::span<const nlohmann::ordered_json> nodes, const nlohmann::ordered_json& settings,
                           const nlohmann::ordered_json& selected_id, const std::filesystem::path& data_dir,
                           const ConfigOptions& options = {});
template <std::same_as<nlohmann::ordered_json> Nodes>
WrittenConfig write_config(const Nodes& nodes, const nlohmann::ordered_json& settings,
                           const nlohmann::ordered_json& selected_id, const std::filesystem::path& data_dir,
                           const ConfigOptions& options = {}) {
  return write_config(_node_span(nodes), settings, selected_id, data_dir, options);
}

// The node that an error text of the core's check blames, found through the configuration that
// was checked. The core names a faulty entry by its position: "initialize outbound[N]" or
// "initialize endpoint[N]" when constructing it, "outbounds[N]…" or "endpoints[N]…" when decoding
// it. The first such mention counts; it blames a node when that entry is one of the nodes'.
struct CoreErrorNode {
  std::string kind;            // "outbound" or "endpoint"
  std::size_t position = 0;    // N, 0-based in that list of the configuration
  std::string tag;             // the entry's tag, "p-…"
  std::size_t node_index = 0;  // the node's position in `nodes`
  std::string node_id;         // its id ("" when it has none)
};
std::optional<CoreErrorNode> node_for_core_error(std::span<const nlohmann::ordered_json> nodes,
                                                 const nlohmann::ordered_json& config, std::string_view error_text);
template <std::same_as<nlohmann::ordered_json> Nodes>
std::optional<CoreErrorNode> node_for_core_error(const Nodes& nodes, const nlohmann::ordered_json& config,
                                                 std::string_view error_text) {
  return node_for_core_error(_node_span(nodes), config, error_text);
}

}  // namespace orvane
