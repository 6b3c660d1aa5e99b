// Text from strangers: garbage, broken UTF-8, huge and deeply nested documents, alias bombs and
// fields of the wrong type give an empty or partial result, never an exception or a hang.
#include <gtest/gtest.h>

#include "common/json.h"
#include "nodes/share_links.h"
#include "nodes/sub_info.h"
#include "nodes/subscription_text.h"

namespace orvane {

using namespace nodes::detail;

namespace {

// Runs every entry point on the text and checks that whatever comes out dumps strictly.
void all_parsers_survive(const std::string& text) {
  std::vector<Node> nodes;
  ASSERT_NO_THROW(nodes = parse_subscription_text(text));
  for (const Node& n : nodes) EXPECT_NO_THROW((void)n.dump());
  SubInfo info;
  ASSERT_NO_THROW(info = extract_sub_info(text, Headers{{"subscription-userinfo", text.substr(0, 200)}}));
  for (const std::string& line : info) EXPECT_NO_THROW((void)Node(line).dump());
  std::optional<Node> link;
  ASSERT_NO_THROW(link = parse_share_link(text.substr(0, 4096)));
  if (link) {
    EXPECT_NO_THROW((void)link->dump());
  }
}

TEST(HostileInput, DeepNesting) {
  const int depth = 100000;
  const std::string lists = std::string(depth, '[') + std::string(depth, ']');
  all_parsers_survive(lists);
  all_parsers_survive("{\"outbounds\": " + lists + "}");
  all_parsers_survive("proxies: " + lists);
  std::string block = "proxies:\n";
  for (int i = 0; i < 20000; ++i) block += "- ";
  all_parsers_survive(block + "x\n");
  // A sing-box document nested deeper than the JSON cap is not a document at all, even where a
  // usable entry sits next to the deep one; at the cap it is read.
  auto with_nesting = [](int levels) {
    return R"({"outbounds":[{"type":"vless","tag":"ok","server":"s","server_port":1},)"
           R"({"type":"vless","tag":"deep","server":"s","server_port":1,"x":)" +
           std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']') +
           "}]}";
  };
  EXPECT_TRUE(parse_subscription_text(with_nesting(depth)).empty());
  EXPECT_TRUE(parse_subscription_text(with_nesting(MAX_JSON_DEPTH - 2)).empty());  // three levels hold the list
  EXPECT_EQ(parse_subscription_text(with_nesting(MAX_JSON_DEPTH - 3)).size(), 2u);
}

TEST(HostileInput, AliasBombsStayBounded) {
  std::string bomb = "proxies: &a [{name: n, type: ss, server: s, port: 1}, {name: m, type: ss, server: s, port: 1}]\n";
  std::string prev = "a";
  for (int level = 0; level < 30; ++level) {
    const std::string name = "l" + std::to_string(level);
    bomb += name + ": &" + name + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    prev = name;
  }
  // The bomb outside `proxies` is never expanded: the two real proxies come out.
  EXPECT_EQ(parse_subscription_text(bomb).size(), 2u);
  EXPECT_TRUE(extract_sub_info(bomb).empty());
  // Pulled into `proxies`, it exceeds what aliases may copy and the document is given up.
  bomb += "x: {proxies: [*" + prev + "]}\n";
  EXPECT_EQ(parse_subscription_text(bomb).size(), 2u);
  std::string inside = bomb;
  inside.replace(0, std::string("proxies").size(), "base");
  inside += "proxies: [*" + prev + "]\n";
  EXPECT_TRUE(parse_subscription_text(inside).empty());
}

TEST(HostileInput, NumbersBeyondEveryIntegerType) {
  const std::vector<Node> nodes = parse_subscription_text(
      R"({"outbounds":[{"type":"vless","tag":"big","server":"s","server_port":123456789012345678901234567890},)"
      R"({"type":"vless","tag":"ok","server":"s","server_port":18446744073709551615e-19}]})");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["port"], 1);
  // A number beyond the floating-point range makes the JSON reader give up on the document.
  all_parsers_survive(R"({"outbounds":[{"type":"vless","tag":"inf","server":"s","server_port":1e999}]})");
  EXPECT_TRUE(
      parse_subscription_text("proxies:\n  - {name: n, type: ss, server: s, port: 99999999999999999999}\n").empty());
  all_parsers_survive("upload=99999999999999999999999; total=-1e400; expire=1e999");
}

TEST(HostileInput, WrongTypesEverywhere) {
  const char* docs[] = {
      R"({"outbounds":{"type":"vless"}})",
      R"({"outbounds":[{"type":["vless"],"tag":{},"server":["s"],"server_port":[1],"tls":"yes",)"
      R"("transport":[1],"uuid":{"a":1}},)"
      R"({"type":"wireguard","server":"s","peers":{"a":1},"local_address":{"x":[1]}},)"
      R"({"type":"hysteria2","server":"s","obfs":"x","up_mbps":[]},)"
      R"({"type":"vless","server":1.5,"tag":true,"tls":{"alpn":"h2","reality":[]},)"
      R"("transport":{"type":5,"headers":[],"host":{}}}]})",
      "proxies:\n  - {name: [a], type: {x: 1}, server: [s], port: [], ws-opts: [1], h2-opts: {host: {a: b}}}\n"
      "  - {name: v, type: vmess, server: s, port: 1, alterId: [1]}\n"
      "  - {name: h, type: vless, server: s, port: 1, reality-opts: [1], security: [x]}\n"
      "  - {name: 1, type: trojan, server: 2, port: 3.9, password: 4, tls: [1]}\n",
      "proxies: 5\n",
      "proxies:\n  a: b\n",
      "vmess://WzEsMiwzXQ\nss://@\nss://\nhy2://\nsocks://:@:\nvless://[::1]:1\ntrojan://#",
  };
  for (const char* d : docs) all_parsers_survive(d);
  const std::vector<Node> nodes =
      parse_subscription_text("proxies:\n  - {name: 1, type: trojan, server: 2, port: 3.9, password: 4, tls: [1]}\n");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].dump(), Node::parse(R"({"id":")" + nodes[0]["id"].get<std::string>() +
                                         R"(","type":"trojan","name":"1","server":"2","port":3,"sni":"",)"
                                         R"("tls":false,"insecure":false,"password":"4","transport":"tcp"})")
                                 .dump());
}

TEST(HostileInput, GarbageAndBrokenUtf8) {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
  all_parsers_survive(bytes);
  // Broken UTF-8 inside otherwise good documents comes out as U+FFFD.
  const std::vector<Node> yaml =
      parse_subscription_text("proxies:\n  - {name: \"a\xff\", type: ss, server: s, port: 1}\n");
  ASSERT_EQ(yaml.size(), 1u);
  EXPECT_EQ(yaml[0]["name"], "a\uFFFD");
  const std::vector<Node> links = parse_subscription_text("trojan://p\xc3@h:1#x\xe4\xb8");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["name"], "x\uFFFD");
}

// Hundreds of thousands of distinct info remarks and usage pieces are handled in linear time
// (a quadratic duplicate check would run past the test time-out).
TEST(HostileInput, ManyInfoLinesAndUsagePieces) {
  std::string links;
  for (int i = 0; i < 200000; ++i) links += "trojan://p@h:1#%E5%89%A9%E4%BD%99%20" + std::to_string(i) + "\n";
  const SubInfo info = extract_sub_info(links);
  ASSERT_EQ(info.size(), 200000u);
  EXPECT_EQ(info.front(), "剩余 0");
  std::string usage;
  for (int i = 0; i < 200000; ++i) usage += "k" + std::to_string(i) + "=1;";
  EXPECT_EQ(_parse_userinfo(usage + "total=1024").size(), 3u);
}

TEST(HostileInput, ThirtyMegabyteLine) {
  std::string line = "vless://u@h:1?x=";
  line.append(30u << 20, 'a');  // just under the cap for subscription bodies
  line += "#tail";
  const std::vector<Node> nodes = parse_subscription_text(line);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["name"], "tail");
  const std::string huge_yaml = "proxies:\n  - name: " + std::string(50u << 20, 'n') + "\n";
  EXPECT_TRUE(parse_subscription_text(huge_yaml).empty());
}

}  // namespace
}  // namespace orvane
