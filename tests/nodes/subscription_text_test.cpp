// Subscription documents: each of the four shapes, the order in which they are tried, and the
// Clash and sing-box field rules.
#include <gtest/gtest.h>

#include <QByteArray>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define ORVANE_TEST_HAS_MMAP 1
#endif

#include "node_test_util.h"
#include "nodes/sub_info.h"
#include "nodes/subscription_text.h"

namespace orvane {

using namespace nodes::detail;

namespace {

using test::without_id;

std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.value("name", "?"));
  return out;
}

std::string b64(const std::string& s) {
  const QByteArray b = QByteArray(s.data(), static_cast<int>(s.size())).toBase64();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

TEST(SingBoxDocument, KeepsProxyOutboundsOnly) {
  const std::string doc = R"({
    // written by hand
    "log": {"level": "info"},
    "outbounds": [
      {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
      {"type": "selector", "tag": "select", "outbounds": ["v1"]}, {"type": "urltest", "tag": "auto"},
      {"type": "vless", "tag": "v1", "server": "a.example", "server_port": 443, "uuid": "u1"},
      {"type": "vless", "tag": "v2", "server": "b.example", "server_port": "8443", "uuid": "u2"},
      {"type": "vless", "tag": "剩余流量：3 GB", "server": "c.example", "server_port": 1},
      {"type": "vless", "tag": "no server", "server_port": 1},
      {"type": "snell", "tag": "unsupported", "server": "d.example", "server_port": 1},
      {"type": "vless", "tag": "bad port", "server": "e.example", "server_port": "x"},
      "not an object",
      {"type": "vless", "tag": "v3", "server": "f.example", "server_port": 1}
    ]})";
  EXPECT_EQ(names(parse_subscription_text(doc)), (std::vector<std::string>{"v1", "v2", "v3"}));
}

// Outbounds are converted while the document is read; what counts is still the whole, valid
// document with its last `outbounds` member.
TEST(SingBoxDocument, OnlyAValidDocumentsLastOutboundsCount) {
  const std::string a = R"({"type":"vless","tag":"A","server":"a","server_port":1})";
  const std::string b = R"({"type":"vless","tag":"B","server":"b","server_port":1})";
  EXPECT_EQ(names(parse_subscription_text("{\"outbounds\":[" + a + "],\"outbounds\":[" + b + "]}")),
            std::vector<std::string>{"B"});
  EXPECT_TRUE(parse_subscription_text("{\"outbounds\":[" + a + "],\"outbounds\":{}}").empty());
  EXPECT_TRUE(parse_subscription_text("{\"outbounds\":[" + a + "]").empty());  // cut short
  EXPECT_TRUE(parse_subscription_text("[{\"outbounds\":[" + a + "]}]").empty());
  EXPECT_EQ(names(parse_subscription_text("{\"x\":{\"outbounds\":[" + b + "]},\"outbounds\":[" + a + "]}")),
            std::vector<std::string>{"A"});
}

TEST(SingBoxDocument, FieldRulesPerType) {
  struct Case {
    const char* outbound;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"VLESS","server":"s","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"server_name":"sni","insecure":"yes","alpn":["h2","http/1.1"],
                  "reality":{"enabled":1,"public_key":"pk","short_id":"08"}},
           "transport":{"type":"grpc","service_name":"svc"}})",
       R"({"type":"vless","name":"vless-s","server":"s","port":443,"sni":"sni","tls":true,"insecure":true,)"
       R"("alpn":"h2,http/1.1","reality":true,"reality_pbk":"pk","reality_sid":"08","transport":"grpc",)"
       R"("path":"svc","host_header":"","uuid":"u","flow":"xtls-rprx-vision"})"},
      {R"({"type":"vmess","tag":"vm","server":"s","server_port":1,"uuid":"u",
           "transport":{"type":"http","path":"/h","headers":{"Host":"hh"},"host":["x.example","y.example"]}})",
       R"({"type":"vmess","name":"vm","server":"s","port":1,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("transport":"http","path":"/h","host_header":"x.example","uuid":"u","alterId":0})"},
      {R"({"type":"shadowsocks","tag":"ss","server":"s","server_port":1,"password":"p"})",
       R"({"type":"shadowsocks","name":"ss","server":"s","port":1,"sni":"","tls":false,"insecure":false,)"
       R"("alpn":"","method":"aes-256-gcm","password":"p"})"},
      {R"({"type":"hysteria2","tag":"h","server":"s","server_port":1,"auth":"a","up_mbps":0,"down_mbps":"100",
           "obfs":{"type":"salamander","password":"ob"}})",
       R"({"type":"hysteria2","name":"h","server":"s","port":1,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("password":"a","down_mbps":100,"obfs_password":"ob"})"},
      {R"({"type":"wireguard","tag":"w","server":"s","server_port":1,"private_key":"k",
           "peers":[{"public_key":"pub","address":"10.0.0.1"}]})",
       R"({"type":"wireguard","name":"w","server":"s","port":1,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("private_key":"k","reality_pbk":"pub","wg_allowed":"10.0.0.1","wg_local":""})"},
      {R"({"type":"ssh","tag":"h","server":"s","server_port":22,"password":"p"})",
       R"({"type":"ssh","name":"h","server":"s","port":22,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("username":"root","password":"p"})"},
  };
  for (const Case& c : cases) {
    const std::optional<Node> n = _singbox_outbound_to_node(Node::parse(c.outbound));
    ASSERT_TRUE(n) << c.outbound;
    EXPECT_EQ(without_id(*n), c.expected) << c.outbound;
  }
  EXPECT_FALSE(_singbox_outbound_to_node(Node::parse(R"({"type":"vmess","server":"s","alter_id":"x"})")));
  EXPECT_FALSE(_singbox_outbound_to_node(Node::parse(R"({"type":"hysteria2","server":"s","up_mbps":"30 Mbps"})")));
}

TEST(ClashDocument, SupportedTypesOnlyAndInfoNodesLeftOut) {
  const std::string doc = R"(
proxies:
  - {name: "剩余流量：12 GB", type: ss, server: x, port: 1, cipher: m, password: p}
  - {name: ss1, type: ss, server: a.example, port: 8388, cipher: aes-256-gcm, password: "0123"}
  - {name: hy, type: hy2, server: b.example, port: 443, password: p}
  - {name: sn, type: snell, server: c.example, port: 1, psk: x}
  - {name: bad up, type: hysteria2, server: d.example, port: 1, up: "30 Mbps"}
  - {name: bad port, type: ss, server: e.example, port: "44 3"}
  - just a string
  - {name: no server, type: trojan, password: p}
proxy-groups:
  - {name: g, type: select, proxies: [ss1]}
)";
  const std::vector<Node> nodes = parse_subscription_text(doc);
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"ss1", "hy", "no server"}));
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes[0]["password"], "0123");
}

TEST(ClashDocument, FieldRulesPerType) {
  struct Case {
    const char* proxy;
    const char* expected;
  };
  const Case cases[] = {
      {"{type: vmess, server: s, port: '443', uuid: u}",
       R"({"type":"vmess","name":"vmess-s","server":"s","port":443,"sni":"","tls":true,"insecure":false,)"
       R"("uuid":"u","alterId":0,"transport":"tcp"})"},
      {"{type: ' VLESS ', server: s, port: 1, uuid: u, security: reality, tls: false}",
       R"({"type":"vless","name":"vless-s","server":"s","port":1,"sni":"","tls":true,"insecure":false,)"
       R"("uuid":"u","flow":"","reality":true,"reality_pbk":"","reality_sid":""})"},
      {"{type: vless, server: s, port: 1, uuid: u, servername: sn, reality-opts: {public-key: pk, short-id: 08}}",
       R"({"type":"vless","name":"vless-s","server":"s","port":1,"sni":"sn","tls":true,"insecure":false,)"
       R"("uuid":"u","flow":"","reality":true,"reality_pbk":"pk","reality_sid":"08"})"},
      {"{name: w, type: vmess, server: s, port: 1, uuid: u, alterId: '', network: grpc, "
       "ws-opts: {path: /w, headers: {host: h}}, tls: 'off', skip-cert-verify: 'TRUE'}",
       R"({"type":"vmess","name":"w","server":"s","port":1,"sni":"","tls":false,"insecure":true,)"
       R"("transport":"ws","path":"/w","host_header":"h","uuid":"u","alterId":0})"},
      {"{name: h2, type: trojan, server: s, port: 1, password: p, h2-opts: {host: [a.example, b.example]}}",
       R"({"type":"trojan","name":"h2","server":"s","port":1,"sni":"","tls":true,"insecure":false,)"
       R"("transport":"h2","path":"/","host_header":"a.example","password":"p"})"},
      {"{name: g, type: trojan, server: s, port: 1, password: p, network: GRPC, path: x, ws-opts: {}}",
       R"({"type":"trojan","name":"g","server":"s","port":1,"sni":"","tls":true,"insecure":false,)"
       R"("transport":"grpc","path":"x","password":"p"})"},
      {"{name: h, type: hysteria2, server: s, port: 1, auth-str: a, up: 30, down: '100', obfs: salamander}",
       R"({"type":"hysteria2","name":"h","server":"s","port":1,"sni":"","tls":true,"insecure":false,)"
       R"("password":"a","up_mbps":30,"down_mbps":100,"obfs_password":""})"},
      {"{name: s, type: ss, server: s, port: 1, encryption: chacha20, password: 123456}",
       R"({"type":"shadowsocks","name":"s","server":"s","port":1,"sni":"","tls":false,"insecure":false,)"
       R"("method":"chacha20","password":"123456"})"},
      {"{name: wg, type: wireguard, server: s, port: 1, private-key: k, public-key: pub}",
       R"({"type":"wireguard","name":"wg","server":"s","port":1,"sni":"","tls":false,"insecure":false,)"
       R"("private_key":"k","reality_pbk":"pub"})"},
      {"{name: so, type: socks5, server: s, port: 1, username: u, password: p, tls: true}",
       R"({"type":"socks","name":"so","server":"s","port":1,"sni":"","tls":true,"insecure":false,)"
       R"("username":"u","password":"p"})"},
      {"{name: t, type: ssh, server: s, port: null, network: quic}",
       R"({"type":"ssh","name":"t","server":"s","port":0,"sni":"","tls":false,"insecure":false,)"
       R"("transport":"quic","path":""})"},
  };
  for (const Case& c : cases) {
    const std::vector<Node> nodes = parse_subscription_text(std::string("proxies:\n  - ") + c.proxy + "\n");
    ASSERT_EQ(nodes.size(), 1u) << c.proxy;
    EXPECT_EQ(without_id(nodes[0]), c.expected) << c.proxy;
  }
}

TEST(LinkLists, Base64AndPlain) {
  const std::string links =
      "trojan://p@a.example:443#A\r\nss://m:p@b.example:1#B\n\nnot a link\nvless://u@c.example:1#C";
  EXPECT_EQ(names(parse_subscription_text(links)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(names(parse_subscription_text(b64(links))), (std::vector<std::string>{"A", "B", "C"}));
  // One link without a line feed, base64-encoded.
  EXPECT_EQ(names(parse_subscription_text(b64("trojan://p@a.example#only"))), std::vector<std::string>{"only"});
  // Link lines keep info remarks: only documents drop them.
  EXPECT_EQ(names(parse_subscription_text("trojan://p@a#A\ntrojan://p@b#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F")),
            (std::vector<std::string>{"A", "剩余流量"}));
}

TEST(ShapeOrder, FallsThroughToTheNextShape) {
  // JSON whose outbounds give nothing falls through to the link lines it does not have.
  EXPECT_TRUE(parse_subscription_text(R"({"outbounds":[{"type":"vless","tag":"x"}]})").empty());
  // YAML whose proxies are all unsupported goes on to the link lines; so does YAML that does
  // not parse, and JSON-looking text that is not JSON.
  EXPECT_TRUE(parse_subscription_text("proxies:\n  - {name: s, type: snell}\n# trojan://p@h#L\n").empty());
  EXPECT_EQ(names(parse_subscription_text("proxies:\n  - {name: s, type: snell}\ntrojan://p@h:1#L\n")),
            std::vector<std::string>{"L"});
  EXPECT_EQ(names(parse_subscription_text("[broken\ntrojan://p@h:1#L")), std::vector<std::string>{"L"});
  for (const char* empty : {"", "  \n\t ", "\u3000"}) EXPECT_TRUE(parse_subscription_text(empty).empty());
}

// A port outside 0-65535 in a document entry skips that entry; 0 stays a node with port 0.
TEST(DocumentPorts, OutOfRangeSkipsTheEntry) {
  struct Case {
    const char* port;
    bool kept;
  };
  const Case cases[] = {{"70000", false}, {"-1", false},   {"9223372036854775807", false},
                        {"65536", false}, {"65535", true}, {"0", true},
                        {"443", true}};
  for (const Case& c : cases) {
    const std::string yaml =
        std::string("proxies:\n  - {name: p, type: ss, server: s, port: ") + c.port + ", cipher: m, password: x}\n";
    const std::string json =
        std::string(R"({"outbounds":[{"type":"trojan","tag":"p","server":"s","server_port":)") + c.port + "}]}";
    for (const std::string& doc : {yaml, json}) {
      const std::vector<Node> nodes = parse_subscription_text(doc);
      ASSERT_EQ(nodes.size(), c.kept ? 1u : 0u) << doc;
      if (c.kept) {
        EXPECT_EQ(nodes[0]["port"], std::stoll(c.port)) << doc;
      }
    }
  }
}

// Bodies over the documented cap give nothing, long before any size reaches the range of int;
// a view of more than 2 GiB is refused without being read.
TEST(SubscriptionSize, BodiesOverTheCapGiveNothing) {
  std::string links;
  while (links.size() <= MAX_SUBSCRIPTION_BYTES) links += "trojan://p@h.example:443#\xe5\x89\xa9\xe4\xbd\x99 1\n";
  EXPECT_TRUE(parse_subscription_text(links).empty());
  EXPECT_TRUE(extract_sub_info(links).empty());
  links.resize(MAX_SUBSCRIPTION_BYTES);
  links.resize(links.rfind('\n') + 1);
  EXPECT_FALSE(parse_subscription_text(links).empty());

#ifdef ORVANE_TEST_HAS_MMAP
  const std::size_t huge = (std::size_t{5} << 29) + 3;  // 2.5 GiB
  void* const map = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for a 2.5 GiB view";
  const std::string_view view(static_cast<const char*>(map), huge);
  EXPECT_TRUE(parse_subscription_text(view).empty());
  EXPECT_TRUE(extract_sub_info(view).empty());
  munmap(map, huge);
#endif
}

TEST(InfoNames, KeywordsInAnyCase) {
  for (const char* yes :
       {"剩余流量：1 GB", "套餐到期", "EXPIRE: 2026", "Traffic Reset", "防失联地址", "过期时间：2026-04-21"})
    EXPECT_TRUE(_is_info_node(yes)) << yes;
  for (const char* no : {"香港 01", "", "expiry"}) EXPECT_FALSE(_is_info_node(no)) << no;
}

}  // namespace
}  // namespace orvane
