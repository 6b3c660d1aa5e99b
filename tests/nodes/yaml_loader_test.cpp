// The YAML loader: scalars keep what the author wrote, anchors, aliases and merge keys work,
// and hostile documents stay bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "nodes/yaml_loader.h"

namespace orvane {

using namespace nodes::detail;

namespace {

TEST(YamlLoader, PlainScalarsBecomeNumbersOnlyWhenPlainlyNumbers) {
  const std::optional<Node> doc = _load_yaml(R"(
int: 443
neg: -5
frac: 0.5
lead0: 08
lead0b: 0123
hex: 0x1F
exp: 1e3
sexa: 1:30
big: 99999999999999999999
yes: yes
on: on
t: true
T: True
f: FALSE
n1: null
n2: ~
n3:
quoted: "443"
single: 'true'
block: |
  line
tagged: !!str 12
)");
  ASSERT_TRUE(doc);
  const Node expected = Node::parse(R"({"int":443,"neg":-5,"frac":0.5,"lead0":"08","lead0b":"0123","hex":"0x1F",
      "exp":"1e3","sexa":"1:30","big":"99999999999999999999","yes":"yes","on":"on","t":true,"T":true,"f":false,
      "n1":null,"n2":null,"n3":null,"quoted":"443","single":"true","block":"line\n","tagged":"12"})");
  EXPECT_EQ(*doc, expected) << doc->dump();
}

TEST(YamlLoader, AnchorsAliasesAndMergeKeys) {
  const std::optional<Node> doc = _load_yaml(R"(
base: &base {a: 1, b: 2}
extra: &extra {b: 20, c: 30}
one:
  <<: *base
  b: 3
many:
  <<: [*extra, *base]
  d: 4
list: &l [x, y]
again: *l
"<<": quoted key is a key
)");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["one"], Node::parse(R"({"a":1,"b":3})"));
  // Earlier maps of a merge list win; the map's own keys win over all.
  EXPECT_EQ((*doc)["many"]["a"], 1);
  EXPECT_EQ((*doc)["many"]["b"], 20);
  EXPECT_EQ((*doc)["many"]["c"], 30);
  EXPECT_EQ((*doc)["many"]["d"], 4);
  EXPECT_EQ((*doc)["again"], Node::parse(R"(["x","y"])"));
  EXPECT_EQ((*doc)["<<"], "quoted key is a key");
}

// Loading only the root member a reader needs gives the same member as a full load, also when
// it uses anchors defined in the members left out.
TEST(YamlLoader, ProjectedLoadMatchesFullLoad) {
  const char* docs[] = {
      "groups: [{name: g, proxies: [a, b]}]\nproxies: [{name: a, port: 1}]\nrules: [x]\n",
      "common: &c {udp: true, port: 2}\nproxies:\n  - {<<: *c, name: a}\n",
      "x: &a {v: 1}\nproxies: &a [1]\ny: *a\n",
      "proxies: [*a]\nx: &a 1\n",            // alias before its anchor: invalid
      "proxies: [1]\ngroups: [*nowhere]\n",  // alias to nothing in a left-out member
      "<<: {proxies: [merged]}\nz: 1\n",
      "proxies: &p [1]\nlater: &p [2]\nmore: [*p]\n",
      "deep: &d {a: {b: 1}}\nproxies:\n  - *d\n  - &d [2]\n  - *d\n",
  };
  for (const char* d : docs) {
    const std::optional<Node> full = _load_yaml(d);
    const std::optional<Node> projected = _load_yaml(d, "proxies");
    ASSERT_EQ(full.has_value(), projected.has_value()) << d;
    if (!full) continue;
    ASSERT_TRUE(projected->is_object()) << d;
    EXPECT_EQ(projected->value("proxies", Node()), full->value("proxies", Node())) << d;
  }
}

TEST(YamlLoader, DuplicateKeysKeepTheLastValue) {
  std::string big = "m:\n";
  for (int i = 0; i < 100; ++i) big += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  big += "  k5: last\n  k99: last\n";
  const std::optional<Node> doc = _load_yaml(big);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["m"].size(), 100u);
  EXPECT_EQ((*doc)["m"]["k5"], "last");
  EXPECT_EQ((*doc)["m"]["k99"], "last");
}

TEST(YamlLoader, RejectsWhatIsNotOnePlainDocument) {
  for (const char* bad : {"a: [1, 2", "a: *nowhere", "--- 1\n--- 2\n", "? [a, b]\n: v\n", "<<: 5\n",
                          "m:\n  <<: [a, b]\n", "a: \"\x01\"\n"}) {
    EXPECT_FALSE(_load_yaml(bad).has_value()) << bad;
  }
  const std::optional<Node> empty = _load_yaml("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
}

TEST(YamlLoader, AliasBombFailsFast) {
  std::string bomb = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
    prev = std::string(1, c);
  }
  EXPECT_FALSE(_load_yaml(bomb).has_value());
}

// Peak resident memory growth while `work` runs, in KiB, or nothing where the system cannot tell
// (the peak is reset through /proc/self/clear_refs first).
template <class F>
std::optional<long> peak_growth_kib(F&& work) {
  auto status = [](const char* field) -> long {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    if (!reset || !(reset << "5") || !reset.flush()) return std::nullopt;
  }
  const long before = status("VmRSS:");
  work();
  const long peak = status("VmHWM:");
  if (before < 0 || peak < 0) return std::nullopt;
  return peak - before;
}

// What aliases produce is budgeted in proportion to the text: a few hundred bytes of nested
// aliases (ten per level) and a short list of aliases of one large proxy are given up before
// they grow, and memory stays small; a real subscription of 10 000 proxies that each merge a
// shared map still loads whole.
TEST(YamlLoader, AliasExpansionIsBudgetedByTheTextSize) {
  std::string nested = "proxies: &l0 [{name: n, type: ss, server: s, port: 1, cipher: aes-256-gcm, password: pw}]\n";
  for (int level = 1; level <= 7; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    nested += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + prev;
    for (int i = 1; i < 10; ++i) nested += "," + prev;
    nested += "]\n";
  }
  nested += "x: [*l7]\n";
  ASSERT_LT(nested.size(), 1000u);
  std::string big = "base: &big {type: ss, server: s, port: 1, name: '" + std::string(100000, 'n') + "'}\nproxies:\n";
  for (int i = 0; i < 400; ++i) big += "  - *big\n";

  for (const std::string* doc : {&nested, &big}) {
    const std::optional<long> kib = peak_growth_kib([&] { EXPECT_FALSE(_load_yaml(*doc).has_value()); });
    if (kib) {
      std::printf("peak memory growth of an alias bomb of %zu bytes: %ld KiB\n", doc->size(), *kib);
      EXPECT_LT(*kib, 16 * 1024);
    }
  }

  std::string real =
      "common: &c {type: vmess, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto,"
      " tls: true, network: ws, ws-opts: {path: /ray, headers: {Host: cdn.example.com}}}\nproxies:\n";
  for (int i = 0; i < 10000; ++i) {
    real += "  - {<<: *c, name: 'HK " + std::to_string(i) + "', server: n" + std::to_string(i) +
            ".example.com, port: 443}\n";
  }
  const std::optional<Node> doc = _load_yaml(real, "proxies");
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["proxies"].size(), 10000u);
  EXPECT_EQ((*doc)["proxies"][9999]["ws-opts"]["headers"]["Host"], "cdn.example.com");
}

TEST(YamlLoader, DeepNestingIsCutToNullOrGivenUp) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::optional<Node> doc = _load_yaml("proxies: " + nested(500) + "\nname: ok\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["name"], "ok");
  const Node* v = &(*doc)["proxies"];
  int levels = 0;
  while (v->is_array() && !v->empty()) {
    v = &(*v)[0];
    ++levels;
  }
  EXPECT_TRUE(v->is_null());
  EXPECT_LT(levels, 100);
  // Far deeper, the document is given up on (the scanner would take quadratic time).
  EXPECT_FALSE(_load_yaml("proxies: " + nested(100000)).has_value());
  EXPECT_FALSE(_load_yaml("proxies: " + std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace orvane
