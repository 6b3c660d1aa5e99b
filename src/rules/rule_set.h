#pragma once
// The sing-box binary rule-set format (".srs") and its JSON source format.
//
// A .srs file is "SRS", one version byte and a zlib stream (the payload) holding the rules. The
// reader turns the bytes into a plain `RuleSet`; the writer turns a `RuleSet` back into bytes that
// the core reads. The same structure converts to and from the JSON source format that the core's
// `rule-set compile` takes ({"version": N, "rules": [...]}).
//
// Robustness: the reader takes any bytes. Damaged, truncated or hostile input gives an error text,
// never a crash; no allocation is made from a length field before the bytes it announces exist, the
// inflated payload is capped at `kMaxRuleSetPayload`, the decoded structure at twice that
// ("rule-set too large to decode"), logical rules nest at most `kMaxRuleNesting` deep, and a domain
// trie whose bitmap does not match its labels is refused ("invalid domain matcher"). These limits
// are far above any published rule set. The core itself trusts those fields; this reader fails
// where the core would crash or exhaust memory.
//
// Text fields are returned as stored; they need not be valid UTF-8 (dump JSON made from them with
// an error handler such as nlohmann's `error_handler_t::replace`).
//
// Error texts follow the core's own reader, so a caller that validates a file the way the core does
// can print them unchanged after its own prefix (the core says
// "initialize router: parse rule-set[<i>]: <text>"). Examples: "invalid sing-box rule-set file",
// "unsupported version: 5", "zlib: invalid header", "unexpected EOF",
// "read rule[0]: unknown rule item type: 99, last type: 2",
// "read rule[0]: read logical rule [1]: unknown rule type: 7".
//
// Thread affinity: plain functions on values; any thread, no shared state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

// Highest format version the writer knows and the default highest version the reader accepts
// (the core accepts up to 3 in its 1.12 releases and up to 4 from 1.13 on).
inline constexpr int kRuleSetVersionMax = 4;
// The version the compiler writes unless told otherwise: readable by every core from 1.10 on.
inline constexpr int kRuleSetVersionDefault = 2;
// Caps that keep a hostile file from exhausting memory or the stack.
inline constexpr std::size_t kMaxRuleSetPayload = 32u * 1024u * 1024u;
inline constexpr int kMaxRuleNesting = 32;

// One address prefix of the interface-address items, as text ("192.168.1.0/24", "fe80::/10").
// network_interface_address maps an interface type (see `network_type`) to its prefixes.
struct InterfaceAddress {
  std::uint8_t interface_type = 0;  // 0 wifi, 1 cellular, 2 ethernet, 3 other
  std::vector<std::string> prefixes;
  bool operator==(const InterfaceAddress&) const = default;
};

// The items of a default ("headless") rule. Empty lists and false flags mean "item absent".
//
// `domain` and `domain_suffix` are written together as one domain matcher. A suffix with a leading
// dot (".b.com") matches sub-domains only; a suffix without one ("c.com") matches the name itself
// and its sub-domains. On reading, the matcher's keys come back as: exact keys in `domain`,
// sub-domain keys as ".x" in `domain_suffix`, root keys as "x" in `domain_suffix`; in a version-1
// file an exact key "x" together with ".x" is merged back into the suffix "x" (that is how version 1
// stores it). Writing the result with the same version gives the same matcher again.
//
// `ip_cidr` / `source_ip_cidr` hold CIDRs or bare addresses; on reading, the stored ranges come
// back as the smallest list of CIDRs covering them. On writing, the set is normalised (sorted,
// overlapping and adjacent ranges merged, IPv4 before IPv6) as the core expects.
struct DefaultRuleItems {
  std::vector<std::uint16_t> query_type;  // DNS type numbers
  std::vector<std::string> network;
  std::vector<std::string> domain;
  std::vector<std::string> domain_suffix;
  std::vector<std::string> domain_keyword;
  std::vector<std::string> domain_regex;
  std::vector<std::string> source_ip_cidr;
  std::vector<std::string> ip_cidr;
  std::vector<std::uint16_t> source_port;
  std::vector<std::string> source_port_range;
  std::vector<std::uint16_t> port;
  std::vector<std::string> port_range;
  std::vector<std::string> process_name;
  std::vector<std::string> process_path;
  std::vector<std::string> process_path_regex;
  std::vector<std::string> package_name;
  std::vector<std::string> wifi_ssid;
  std::vector<std::string> wifi_bssid;
  std::vector<std::uint8_t> network_type;  // 0 wifi, 1 cellular, 2 ethernet, 3 other
  bool network_is_expensive = false;
  bool network_is_constrained = false;
  std::vector<InterfaceAddress> network_interface_address;
  std::vector<std::string> default_interface_address;
  // Keys of an AdGuard-style matcher (item 16, only produced by the core's "rule-set convert";
  // no JSON field). Kept as the raw trie keys so that a file holding one round-trips.
  std::vector<std::string> adguard_keys;
  bool operator==(const DefaultRuleItems&) const = default;
};

enum class LogicalMode : std::uint8_t { And = 0, Or = 1 };

// One rule: a default rule (`items`) or a logical rule (`mode` over `rules`).
struct RuleSetRule {
  bool logical = false;
  DefaultRuleItems items;               // default rule only
  LogicalMode mode = LogicalMode::And;  // logical rule only
  std::vector<RuleSetRule> rules;       // logical rule only
  bool invert = false;
  bool operator==(const RuleSetRule&) const = default;
};

struct RuleSet {
  int version = kRuleSetVersionDefault;  // the format version byte (1..4)
  std::vector<RuleSetRule> rules;
  bool operator==(const RuleSet&) const = default;
};

// ---- binary (.srs) ----

// Decodes a whole .srs file. Versions above `max_version` are refused ("unsupported version: N").
// A version byte of 0 passes here like in the core's reader; `RuleSet::version` is then 0 and a
// caller that emulates the core's later check reports "unknown rule-set version: 0".
// On failure returns nullopt and, when `error` is given, the reason in the core's wording.
std::optional<RuleSet> decode_rule_set(std::string_view file_bytes, std::string* error = nullptr,
                                       int max_version = kRuleSetVersionMax);

// Reads and decodes a file; a file that cannot be read gives "open <path>: <reason>".
std::optional<RuleSet> read_rule_set_file(const std::filesystem::path& path, std::string* error = nullptr,
                                          int max_version = kRuleSetVersionMax);

// Encodes to a whole .srs file (zlib at best compression, like the core's writer). Fails with a
// reason when the set cannot be written at its version (e.g. "network_type rule item is only
// supported in version 3 or later"), on an unparsable CIDR ("ipcidr: parse [i]: ...") or a version
// outside 1..4.
std::optional<std::string> encode_rule_set(const RuleSet& rule_set, std::string* error = nullptr);

// The payload alone (the bytes inside the zlib stream), for comparing files independently of the
// compressor: the payload of a .srs file, and the payload `encode_rule_set` would compress.
std::optional<std::string> rule_set_payload(std::string_view file_bytes, std::string* error = nullptr);
std::optional<std::string> encode_rule_set_payload(const RuleSet& rule_set, std::string* error = nullptr);

// Decodes a bare payload (no "SRS" header, not compressed) with the given version.
std::optional<RuleSet> decode_rule_set_payload(std::string_view payload, int version, std::string* error = nullptr);

// ---- JSON source format ----

// {"version": N, "rules": [...]} as the core's compiler reads it: `//` and `/* */` comments are
// allowed, every list field also takes a single value, `query_type` takes numbers or names ("A",
// "AAAA", "HTTPS", ...), `network_type` takes "wifi"/"cellular"/"ethernet"/"other". Unknown fields
// are an error (the core's decoder refuses them too). Errors: "missing rule-set version",
// "unknown rule-set version: N", or a JSON path and reason ("rules[2].port: ...").
std::optional<RuleSet> parse_rule_set_source(std::string_view json_text, std::string* error = nullptr);
std::optional<RuleSet> rule_set_from_json(const nlohmann::ordered_json& source, std::string* error = nullptr);

// The JSON source form: fields in the writer's item order, lists always as arrays, default-rule
// "type" omitted, "invert" only when true. AdGuard keys have no JSON form and are left out.
nlohmann::ordered_json rule_set_to_json(const RuleSet& rule_set);

}  // namespace orvane
