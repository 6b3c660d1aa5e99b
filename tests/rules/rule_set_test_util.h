/*
 * Supplies the rule-set tests with input data and ways to compare results. Bytes go to and from
 * hex text, a payload can be wrapped into a complete .srs image in memory, and one sample rule set
 * fills the item fields for round trips. The functions are inline and keep no state, so several
 * test files can include them.
 */
#pragma once
// Small helpers shared by the rule-set tests.
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_set.h"
#include "support/test_support.h"

namespace orvane::test {

inline std::string from_hex(std::string_view hex) {
  std::string out;
  // Stops before an unpaired last digit: "abc" gives the single byte 0xab. A pair such as "zz"
  // makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 up non-negative, so c >> 4 stays a valid index
  // from 0 to 15.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A whole .srs file around a payload, compressed with any zlib level.
inline std::string srs_file(std::string_view payload, int version = 2, int level = 6) {
  // compressBound gives the worst-case size. compress2 then overwrites size with the real length,
  // and the buffer must be cut to it, or zero bytes would trail the stream.
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(payload.data()),
            static_cast<uLong>(payload.size()), level);
  z.resize(size);
  return std::string("SRS") + static_cast<char>(version) + z;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A default rule that uses every item the format knows (version 4).
inline RuleSet every_item_rule_set() {
  RuleSet rs;
  rs.version = 4;
  RuleSetRule r;
  DefaultRuleItems& it = r.items;
  it.query_type = {1, 28, 65, 4242};
  it.network = {"tcp", "udp"};
  it.domain = {"a.com", "例子.测试"};
  it.domain_suffix = {".b.com", "c.com"};
  it.domain_keyword = {"goo"};
  it.domain_regex = {"^ad[0-9]+\\."};
  it.source_ip_cidr = {"192.168.0.0/16"};
  it.ip_cidr = {"10.0.0.0/8", "2001:db8::/32"};
  it.source_port = {1234};
  it.source_port_range = {"1000:2000"};
  it.port = {80, 443};
  it.port_range = {":3000", "4000:"};
  it.process_name = {"curl"};
  it.process_path = {"/usr/bin/curl"};
  it.process_path_regex = {"^/usr/.*"};
  it.package_name = {"com.example"};
  it.wifi_ssid = {"home"};
  it.wifi_bssid = {"00:11:22:33:44:55"};
  it.network_type = {0, 2};
  it.network_is_expensive = true;
  it.network_is_constrained = true;
  // Pairs an interface code with its prefixes; the JSON form prints 0 as wifi and 2 as ethernet.
  it.network_interface_address = {{0, {"192.168.1.0/24"}}, {2, {"fe80::/10", "10.1.0.0/16"}}};
  it.default_interface_address = {"172.16.0.0/12"};
  r.invert = true;
  rs.rules.push_back(r);

  RuleSetRule logical;
  logical.logical = true;
  logical.mode = LogicalMode::Or;
  RuleSetRule a, b;
  a.items.domain_keyword = {"x"};
  b.items.port = {53};
  b.invert = true;
  // A logical rule inside a logical rule, so that readers and writers have to recurse. Its mode
  // stays at the default while the outer one is Or.
  RuleSetRule inner;
  inner.logical = true;
  inner.rules = {b};
  logical.rules = {a, inner};
  rs.rules.push_back(logical);
  return rs;
}

}  // namespace orvane::test
