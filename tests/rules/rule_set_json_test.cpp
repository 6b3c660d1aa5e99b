// The JSON source format: what the compiler accepts, refuses, and prints.
#include <gtest/gtest.h>

#include "rule_set_test_util.h"

namespace orvane {
namespace {

// Checks the parsed structure field by field, since accepting the text is not enough. A single
// JSON value must come out as a one-element vector, so "port": 443 is expected as {443}, and
// comments in both styles must not disturb the parse.
TEST(RuleSetJson, SourceFormsAccepted) {
  const char* text = R"({
    // comments are allowed, like in the core's loader
    "version": 2,
    "rules": [
      {
        "domain_suffix": "example.com",          /* a single value for a list */
        "query_type": ["A", "https", 28],
        "port": 443,
        "network_type": "wifi",
        "network_interface_address": {"ethernet": "10.0.0.0/8"},
        "invert": false
      },
      {"type": "logical", "mode": "or", "invert": true,
       "rules": [{"type": "default", "domain_keyword": "ads"}, {"ip_cidr": ["1.1.1.1"]}]}
    ]
  })";
  std::string error;
  const auto rs = parse_rule_set_source(text, &error);
  // A fatal assertion, because the lines below dereference rs. On a refusal the test ends here and
  // shows the parser's own message.
  ASSERT_TRUE(rs) << error;
  EXPECT_EQ(rs->version, 2);
  ASSERT_EQ(rs->rules.size(), 2u);
  const auto& it = rs->rules[0].items;
  EXPECT_EQ(it.domain_suffix, std::vector<std::string>{"example.com"});
  // Names and numbers may share one list, lower case is accepted, and order is kept: "A" gives 1,
  // "https" gives 65 and 28 stays 28.
  EXPECT_EQ(it.query_type, (std::vector<std::uint16_t>{1, 65, 28}));
  EXPECT_EQ(it.port, std::vector<std::uint16_t>{443});
  EXPECT_EQ(it.network_type, std::vector<std::uint8_t>{0});
  ASSERT_EQ(it.network_interface_address.size(), 1u);
  // The object key "ethernet" turns into code 2, in the same numbering that makes "wifi" code 0
  // above.
  EXPECT_EQ(it.network_interface_address[0].interface_type, 2);
  const auto& logical = rs->rules[1];
  EXPECT_TRUE(logical.logical);
  EXPECT_EQ(logical.mode, LogicalMode::Or);
  EXPECT_TRUE(logical.invert);
  // The size has to be right before the two elements are indexed.
  ASSERT_EQ(logical.rules.size(), 2u);
  // The first inner rule spells out "type": "default" and the second leaves it out; both must load
  // their items.
  EXPECT_EQ(logical.rules[0].items.domain_keyword, std::vector<std::string>{"ads"});
  EXPECT_EQ(logical.rules[1].items.ip_cidr, std::vector<std::string>{"1.1.1.1"});
}

// Each text must be refused with exactly the wanted message, which starts with the path to the bad
// value when there is one. Indexes count from 0. List items are numbered for prefixes and
// suffixes, as in ip_cidr[1], but a bad port stops at the field: in [80, 70000] the second value
// is wrong and the path is still rules[1].port.
TEST(RuleSetJson, SourceErrorsNameThePlace) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"rules": []})", "missing rule-set version"},
      {R"({"version": 0, "rules": []})", "missing rule-set version"},
      {R"({"version": 5, "rules": []})", "unknown rule-set version: 5"},
      {R"({"version": "2", "rules": []})", "version: expected a number"},
      {R"({"version": 2, "rules": {}})", "rules: expected an array"},
      {R"({"version": 2, "rulez": []})", "json: unknown field \"rulez\""},
      {R"({"version": 2, "rules": [{"domian": ["a.com"]}]})", "rules[0]: json: unknown field \"domian\""},
      {R"({"version": 2, "rules": [{}, {"port": [80, 70000]}]})", "rules[1].port: expected a port number (0-65535)"},
      {R"({"version": 2, "rules": [{"port": [-1]}]})", "rules[0].port: expected a port number (0-65535)"},
      {R"({"version": 2, "rules": [{"domain": [1]}]})", "rules[0].domain: expected a string"},
      {R"({"version": 2, "rules": [{"ip_cidr": ["1.1.1.1", "300.1.1.1/8"]}]})",
       "rules[0].ip_cidr[1]: invalid prefix \"300.1.1.1/8\""},
      {R"({"version": 2, "rules": [{"domain_suffix": ["a.com", ""]}]})", "rules[0].domain_suffix[1]: empty suffix"},
      {R"({"version": 2, "rules": [{"query_type": ["BOGUS"]}]})",
       "rules[0].query_type: unknown DNS query type: \"BOGUS\""},
      {R"({"version": 2, "rules": [{"network_type": ["satellite"]}]})",
       "rules[0].network_type: unknown interface type: \"satellite\""},
      {R"({"version": 2, "rules": [{"invert": "yes"}]})", "rules[0].invert: expected true or false"},
      {R"({"version": 2, "rules": [{"type": "headless"}]})", "rules[0].type: unknown rule type: headless"},
      {R"({"version": 2, "rules": [{"type": "logical", "mode": "xor", "rules": [{}]}]})",
       "rules[0].mode: unknown logical mode: xor"},
      {R"({"version": 2, "rules": [{"type": "logical", "mode": "and", "rules": []}]})",
       "rules[0].rules: missing rules"},
      {R"({"version": 2, "rules": [{"type": "logical", "mode": "and", "rules": [{"x": 1}]}]})",
       "rules[0].rules[0]: json: unknown field \"x\""},
      {R"([1, 2])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared inside the loop, so a message left by one case cannot satisfy the next.
    std::string error;
    EXPECT_FALSE(parse_rule_set_source(c.text, &error));
    EXPECT_EQ(error, c.want);
  }
  std::string error;
  EXPECT_FALSE(parse_rule_set_source("{\"version\": 2,", &error));
  // rfind with position 0 is a starts-with test. Only the prefix is fixed for broken JSON; the
  // wording after it is left open.
  EXPECT_EQ(error.rfind("decode rule-set source: ", 0), 0u) << error;
}

// JSON printed from a rule set reads back to the same rule set, binary included.
TEST(RuleSetJson, PrintedSourceReadsBack) {
  const RuleSet rs = test::every_item_rule_set();
  const auto j = rule_set_to_json(rs);
  std::string error;
  const auto back = rule_set_from_json(j, &error);
  ASSERT_TRUE(back) << error;
  // Comparing the structures shows that no item was lost in the JSON; comparing the encoded
  // payloads below also covers what the binary writer makes of them.
  EXPECT_EQ(*back, rs);
  EXPECT_EQ(encode_rule_set_payload(*back), encode_rule_set_payload(rs));

  // Field order follows the writer's item order; names for known codes, numbers otherwise.
  const auto& first = j["rules"][0];
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so the collected keys show the order in which the printer
  // wrote them.
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "query_type");
  EXPECT_EQ(keys.back(), "invert");
  // 4242 has no name in the printer's table, so it must stay a number and read back unchanged.
  EXPECT_EQ(first["query_type"], nlohmann::ordered_json::parse(R"(["A", "AAAA", "HTTPS", 4242])"));
  EXPECT_EQ(first["network_type"], nlohmann::ordered_json::parse(R"(["wifi", "ethernet"])"));
  EXPECT_EQ(j["rules"][1]["type"], "logical");
  // This is the plain inner rule with invert left false. Default values are not printed, so
  // neither key may appear.
  EXPECT_FALSE(j["rules"][1]["rules"][0].contains("type"));
  EXPECT_FALSE(j["rules"][1]["rules"][0].contains("invert"));
}

}  // namespace
}  // namespace orvane
