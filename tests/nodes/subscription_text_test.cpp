// Subscription documents: each of the four shapes, the order in which they are tried, and the
// Clash and sing-box field rules.
#include <gtest/gtest.h>

#include <QByteArray>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
// Set where the POSIX mapping header exists. It switches on the last part of SubscriptionSize,
// which needs mmap to get a view larger than 2 GiB without filling that much memory.
#define ORVANE_TEST_HAS_MMAP 1
#endif

#include "node_test_util.h"
#include "nodes/sub_info.h"
#include "nodes/subscription_text.h"

namespace orvane {

using namespace nodes::detail;

namespace {

using test::b64;
using test::without_id;

// Reduces a result to its display names in order, so one comparison checks which entries were
// kept, which were dropped and how they are sorted. A node without a name shows up as "?" in the
// failure output instead of throwing.
std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.value("name", "?"));
  return out;
}

// Each entry between the kept ones is left out for its own reason: a type that is no proxy, an
// info remark, no server, an unsupported type, a port that is no number, or an element that is no
// object. The // line inside the JSON must not stop the parse, and the port "8443" given as text
// is accepted.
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
  // v3 stands after the plain string in the array, so its presence shows that a bad element ends
  // neither the list nor the reading.
  EXPECT_EQ(names(parse_subscription_text(doc)), (std::vector<std::string>{"v1", "v2", "v3"}));
}

// Outbounds are converted while the document is read; what counts is still the whole, valid
// document with its last `outbounds` member.
TEST(SingBoxDocument, OnlyAValidDocumentsLastOutboundsCount) {
  // Two outbounds that differ in tag and server, so the name in a result tells which list it came
  // from.
  const std::string a = R"({"type":"vless","tag":"A","server":"a","server_port":1})";
  const std::string b = R"({"type":"vless","tag":"B","server":"b","server_port":1})";
  // With a repeated key the second list replaces the first. Seeing both A and B would mean that
  // nodes converted from the earlier list were not thrown away.
  EXPECT_EQ(names(parse_subscription_text("{\"outbounds\":[" + a + "],\"outbounds\":[" + b + "]}")),
            std::vector<std::string>{"B"});
  // The last member decides even when it is no array: A has already been read by then, yet the
  // object that follows must leave nothing.
  EXPECT_TRUE(parse_subscription_text("{\"outbounds\":[" + a + "],\"outbounds\":{}}").empty());
  // The list itself is complete here and just the closing brace of the root is missing. Nodes
  // collected on the way must be dropped when the parse fails at the end.
  EXPECT_TRUE(parse_subscription_text("{\"outbounds\":[" + a + "]").empty());  // cut short
  // The root has to be an object; the same member inside a root array does not count.
  EXPECT_TRUE(parse_subscription_text("[{\"outbounds\":[" + a + "]}]").empty());
  // A member of the same name one level down, under "x", is ignored, so the reader must keep track
  // of depth and not match on the key alone.
  EXPECT_EQ(names(parse_subscription_text("{\"x\":{\"outbounds\":[" + b + "]},\"outbounds\":[" + a + "]}")),
            std::vector<std::string>{"A"});
}

TEST(SingBoxDocument, FieldRulesPerType) {
  // One outbound as JSON and the node expected from it, written as compact JSON text without the
  // id. Comparing text pins the set of fields, their values and their order.
  struct Case {
    const char* outbound;
    const char* expected;
  };
  // Loose input is normalised: "VLESS" becomes lower case, "yes" and 1 count as true, and the alpn
  // array turns into "h2,http/1.1". A missing tag gives the name from type and server, "vless-s".
  // A gRPC service name is stored in path. For the http transport the first entry of host beats
  // the Host header, so "x.example" wins over "hh". Defaults are aes-256-gcm for shadowsocks and
  // root for ssh. An up_mbps of 0 is left out, while "100" becomes the number 100.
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
       R"("password":"a","down_mbps":100,"obfs_password":"ob","obfs":"salamander"})"},
      {R"({"type":"wireguard","tag":"w","server":"s","server_port":1,"private_key":"k",
           "peers":[{"public_key":"pub","address":"10.0.0.1"}]})",
       R"({"type":"wireguard","name":"w","server":"s","port":1,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("private_key":"k","reality_pbk":"pub","wg_allowed":"10.0.0.1","wg_local":""})"},
      {R"({"type":"ssh","tag":"h","server":"s","server_port":22,"password":"p"})",
       R"({"type":"ssh","name":"h","server":"s","port":22,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("username":"root","password":"p"})"},
  };
  for (const Case& c : cases) {
    // Calls the converter directly, without a surrounding document, so these rows test the field
    // rules alone.
    const std::optional<Node> n = _singbox_outbound_to_node(Node::parse(c.outbound));
    // Leaves the test when there is no node, because the next line dereferences the optional.
    ASSERT_TRUE(n) << c.outbound;
    EXPECT_EQ(without_id(*n), c.expected) << c.outbound;
  }
  // Values that are no plain number, "x" here and "30 Mbps" below, must give an empty optional. An
  // exception or a node with a default filled in would fail the test.
  EXPECT_FALSE(_singbox_outbound_to_node(Node::parse(R"({"type":"vmess","server":"s","alter_id":"x"})")));
  EXPECT_FALSE(_singbox_outbound_to_node(Node::parse(R"({"type":"hysteria2","server":"s","up_mbps":"30 Mbps"})")));
}

// The alias hy2 is accepted, while snell, the unreadable bandwidth "fast", the port "44 3" and the
// plain string each cost just their own entry. The group g is not taken for a node, since the
// entries are read from the proxies list.
TEST(ClashDocument, SupportedTypesOnlyAndInfoNodesLeftOut) {
  const std::string doc = R"(
proxies:
  - {name: "剩余流量：12 GB", type: ss, server: x, port: 1, cipher: m, password: p}
  - {name: ss1, type: ss, server: a.example, port: 8388, cipher: aes-256-gcm, password: "0123"}
  - {name: hy, type: hy2, server: b.example, port: 443, password: p}
  - {name: sn, type: snell, server: c.example, port: 1, psk: x}
  - {name: bad up, type: hysteria2, server: d.example, port: 1, up: "fast"}
  - {name: bad port, type: ss, server: e.example, port: "44 3"}
  - just a string
  - {name: no server, type: trojan, password: p}
proxy-groups:
  - {name: g, type: select, proxies: [ss1]}
)";
  const std::vector<Node> nodes = parse_subscription_text(doc);
  // "no server" is kept here, unlike in a sing-box document, where an outbound without a server is
  // dropped. Code shared by both readers must not level this difference.
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"ss1", "hy", "no server"}));
  // Guards the index on the next line: reading nodes[0] of an empty vector would be undefined
  // behaviour.
  ASSERT_FALSE(nodes.empty());
  // The quoted password must stay text. Read as a number, "0123" would lose its leading zero.
  EXPECT_EQ(nodes[0]["password"], "0123");
}

TEST(ClashDocument, FieldRulesPerType) {
  // One proxy as a YAML flow mapping, without the list around it, and the resulting node as
  // compact JSON text without the id.
  struct Case {
    const char* proxy;
    const char* expected;
  };
  // When tls is not given, vmess, vless, trojan and hysteria2 get true, and ss, wireguard and ssh
  // get false. Reality forces tls to true even against "tls: false". Filled transport options beat
  // the network name: grpc with a ws-opts path becomes "ws", but an empty ws-opts leaves GRPC as
  // "grpc". Unquoted scalars keep their spelling, so short-id 08 stays "08" and the password
  // 123456 becomes text. An empty alterId counts as 0, and a null port gives 0 instead of dropping
  // the entry.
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
       R"("password":"a","up_mbps":30,"down_mbps":100,"obfs_password":"","obfs":"salamander"})"},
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
       R"("transport":"quic","path":"","username":"","password":""})"},
  };
  for (const Case& c : cases) {
    // Wraps the row in a one-entry proxies list, so it goes through the whole path: shape
    // detection, YAML parsing and conversion.
    const std::vector<Node> nodes = parse_subscription_text(std::string("proxies:\n  - ") + c.proxy + "\n");
    // The row is streamed into the message because all rows share these lines. A wrong count ends
    // the test at that row, since nodes[0] might not exist.
    ASSERT_EQ(nodes.size(), 1u) << c.proxy;
    EXPECT_EQ(without_id(nodes[0]), c.expected) << c.proxy;
  }
}

// Keys beyond the original record that Clash and Mihomo entries carry: each table row is one
// entry and the node it gives (or "skipped").
TEST(ClashDocument, CarriesWhatTheCoreCanUse) {
  // As in the table above, except that expected may also be the word "skipped", which stands for
  // an entry that gives no node.
  struct Case {
    const char* proxy;
    const char* expected;
  };
  // Bandwidths become whole megabits per second: 1 Gbps gives 1000, and 640 KBps is 640 * 8 / 1000
  // = 5.12, stored as 5. In ports a single port becomes a range of one, "443:443", and the
  // unreadable part "x" is dropped without losing the rest. A hop-interval of 30 gets its unit,
  // "30s". For hysteria the obfs value is the password itself, while for hysteria2 it names the
  // kind. WireGuard addresses without a prefix get /32 or /128. A node marked unusable is still
  // returned, with the reason as text.
  const Case cases[] = {
      // hysteria bandwidth with units; Hysteria2 port hopping with Mihomo's `ports`
      {"{name: h, type: hysteria2, server: s, port: 443, password: p, up: '30 Mbps', down: 1 Gbps, "
       "obfs: Salamander, obfs-password: ob, ports: '443,5000-6000,x', hop-interval: 30, alpn: [h3], sni: a.example}",
       R"({"type":"hysteria2","name":"h","server":"s","port":443,"sni":"a.example","tls":true,"insecure":false,)"
       R"("password":"p","up_mbps":30,"down_mbps":1000,"obfs_password":"ob","alpn":"h3",)"
       R"("server_ports":["443:443","5000:6000"],"hop_interval":"30s","obfs":"salamander"})"},
      {"{name: h1, type: hysteria, server: s, port: 443, auth-str: p, up: 640 KBps, down: '100 mbps', obfs: secret, "
       "ports: 20000-30000}",
       R"({"type":"hysteria","name":"h1","server":"s","port":443,"sni":"","tls":true,"insecure":false,)"
       R"("password":"p","up_mbps":5,"down_mbps":100,"obfs_password":"secret","server_ports":["20000:30000"]})"},
      {"{name: bad, type: hysteria2, server: s, port: 443, up: fast, down: 10}", "skipped"},
      // ssh user and password
      {"{name: sh, type: ssh, server: s, port: 22, username: root, password: pw}",
       R"({"type":"ssh","name":"sh","server":"s","port":22,"sni":"","tls":false,"insecure":false,)"
       R"("username":"root","password":"pw"})"},
      // ws-opts early data; HTTP upgrade on the WebSocket options; uTLS fingerprint; vmess cipher
      {"{name: w, type: vmess, server: s, port: 443, uuid: u, cipher: AES-128-GCM, tls: true, "
       "client-fingerprint: firefox, network: ws, ws-opts: {path: /ws, headers: {Host: h.example}, "
       "max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}",
       R"({"type":"vmess","name":"w","server":"s","port":443,"sni":"","tls":true,"insecure":false,)"
       R"("transport":"ws","path":"/ws","host_header":"h.example","uuid":"u","alterId":0,"fingerprint":"firefox",)"
       R"("security":"aes-128-gcm","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
      {"{name: up, type: vless, server: s, port: 80, uuid: u, tls: false, network: ws, "
       "ws-opts: {path: /up, v2ray-http-upgrade: true, headers: {Host: h.example}}}",
       R"({"type":"vless","name":"up","server":"s","port":80,"sni":"","tls":false,"insecure":false,)"
       R"("transport":"httpupgrade","path":"/up","host_header":"h.example","uuid":"u","flow":""})"},
      // gRPC service name
      {"{name: g, type: vless, server: s, port: 443, uuid: u, network: grpc, grpc-opts: {grpc-service-name: svc}}",
       R"({"type":"vless","name":"g","server":"s","port":443,"sni":"","tls":true,"insecure":false,)"
       R"("transport":"grpc","path":"svc","uuid":"u","flow":""})"},
      // transports the configuration cannot express are kept as said, and the node is unusable
      {"{name: k, type: vmess, server: s, port: 443, uuid: u, network: kcp}",
       R"({"type":"vmess","name":"k","server":"s","port":443,"sni":"","tls":true,"insecure":false,)"
       R"("transport":"kcp","uuid":"u","alterId":0,"unusable":"不支持的传输方式：kcp"})"},
      {"{name: hd, type: vmess, server: s, port: 80, uuid: u, tls: false, network: http, http-opts: {path: [/]}}",
       R"({"type":"vmess","name":"hd","server":"s","port":80,"sni":"","tls":false,"insecure":false,)"
       R"("transport":"tcp","uuid":"u","alterId":0,"unusable":"不支持的传输方式：tcp（HTTP 伪装）"})"},
      // Shadowsocks plugins in the core's words, Mihomo's defaults filled in
      {"{name: o, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs, "
       "plugin-opts: {mode: tls, host: a.example}}",
       R"({"type":"shadowsocks","name":"o","server":"s","port":1,"sni":"","tls":false,"insecure":false,)"
       R"("method":"aes-128-gcm","password":"p","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=a.example"})"},
      {"{name: v, type: ss, server: s, port: 443, cipher: aes-128-gcm, password: p, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket, path: /ws, tls: true, mux: false}}",
       R"({"type":"shadowsocks","name":"v","server":"s","port":443,"sni":"","tls":false,"insecure":false,)"
       R"("method":"aes-128-gcm","password":"p","plugin":"v2ray-plugin",)"
       R"("plugin_opts":"mode=websocket;host=bing.com;path=/ws;tls;mux=0"})"},
      // option values with ';' or '=' are escaped as the core reads SIP003 options
      {"{name: ve, type: ss, server: s, port: 443, cipher: aes-128-gcm, password: p, plugin: v2ray-plugin, "
       "plugin-opts: {mode: websocket, host: 'h.example', path: '/a;b=c'}}",
       R"({"type":"shadowsocks","name":"ve","server":"s","port":443,"sni":"","tls":false,"insecure":false,)"
       R"("method":"aes-128-gcm","password":"p","plugin":"v2ray-plugin",)"
       R"("plugin_opts":"mode=websocket;host=h.example;path=/a\\;b\\=c"})"},
      {"{name: kt, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: kcptun, plugin-opts: {key: "
       "k}}",
       R"({"type":"shadowsocks","name":"kt","server":"s","port":1,"sni":"","tls":false,"insecure":false,)"
       R"("method":"aes-128-gcm","password":"p","plugin":"kcptun","unusable":"不支持的插件：kcptun"})"},
      // TUIC and WireGuard options
      {"{name: t, type: tuic, server: s, port: 443, uuid: u, password: p, congestion-controller: BBR, "
       "udp-relay-mode: native, alpn: [h3]}",
       R"({"type":"tuic","name":"t","server":"s","port":443,"sni":"","tls":true,"insecure":false,)"
       R"("uuid":"u","password":"p","alpn":"h3","congestion_control":"bbr","udp_relay_mode":"native"})"},
      {"{name: wg, type: wireguard, server: s, port: 51820, ip: 172.16.0.2, ipv6: 'fd01::2', private-key: k, "
       "public-key: pub, pre-shared-key: psk, reserved: [1, 2, 3], mtu: 1280, allowed-ips: ['0.0.0.0/0']}",
       R"({"type":"wireguard","name":"wg","server":"s","port":51820,"sni":"","tls":false,"insecure":false,)"
       R"("private_key":"k","reality_pbk":"pub","wg_local":["172.16.0.2/32","fd01::2/128"],"wg_allowed":["0.0.0.0/0"],)"
       R"("pre_shared_key":"psk","reserved":[1,2,3],"mtu":1280})"},
  };
  for (const Case& c : cases) {
    const std::vector<Node> nodes = parse_subscription_text(std::string("proxies:\n  - ") + c.proxy + "\n");
    // "skipped" is compared as a string, not by pointer, and continues before the size check
    // below, which expects one node.
    if (std::string(c.expected) == "skipped") {
      EXPECT_TRUE(nodes.empty()) << c.proxy;
      continue;
    }
    ASSERT_EQ(nodes.size(), 1u) << c.proxy;
    EXPECT_EQ(without_id(nodes[0]), c.expected) << c.proxy;
  }
}

TEST(ClashDocument, LegacyProxyList) {
  // Uses the older capitalised key Proxy, placed between other top-level keys that must not
  // disturb it. The two entries differ in type, so the list goes through the same conversion as
  // the current one.
  const std::string doc =
      "port: 7890\nProxy:\n  - {name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n"
      "  - {name: b, type: trojan, server: t, port: 443, password: p}\nProxy Group: []\n";
  EXPECT_EQ(names(parse_subscription_text(doc)), (std::vector<std::string>{"a", "b"}));
  // The current name wins when a document has both.
  EXPECT_EQ(names(parse_subscription_text("Proxy:\n  - {name: old, type: ss, server: s, port: 1}\n"
                                          "proxies:\n  - {name: new, type: ss, server: s, port: 1}\n")),
            std::vector<std::string>{"new"});
}

TEST(SingBoxDocument, CommentsOrBlanksBeforeTheDocument) {
  // A single valid outbound shared by all the prefixes below, so an empty result can come only
  // from the text put in front of it.
  const std::string outbound = R"({"type":"trojan","tag":"T","server":"t.example","server_port":443,"password":"p"})";
  // Covers blanks alone, a line comment, and a block comment followed by a line comment and
  // indentation. Detection must skip any mix of these before looking for the opening brace.
  for (const std::string& before : {std::string("\n\n  \t"), std::string("// exported by hand\n"),
                                    std::string("/* provider header */\n// second line\n  ")}) {
    // Adds the current prefix to failure messages, since all rounds fail on the same line.
    SCOPED_TRACE(before);
    EXPECT_EQ(names(parse_subscription_text(before + "{\"outbounds\":[" + outbound + "]}")),
              std::vector<std::string>{"T"});
  }
  // A comment that never ends is no JSON document.
  EXPECT_TRUE(parse_subscription_text("/* {\"outbounds\":[" + outbound + "]}").empty());
}

TEST(SingBoxDocument, WireGuardEndpoints) {
  const std::string doc = R"({
    "endpoints": [
      {"type": "wireguard", "tag": "wg", "address": ["172.16.0.2/32", "fd01::2/128"], "mtu": 1280,
       "private_key": "PRIV",
       "peers": [{"address": "162.159.192.1", "port": 2408, "public_key": "PUB", "pre_shared_key": "PSK",
                  "allowed_ips": ["0.0.0.0/0"], "reserved": [1, 2, 3]}]},
      {"type": "wireguard", "tag": "no peer", "private_key": "K"},
      {"type": "tailscale", "tag": "ts"}
    ],
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "trojan", "tag": "T", "server": "t.example", "server_port": 443, "password": "p"}]})";
  const std::vector<Node> nodes = parse_subscription_text(doc);
  // Nodes from outbounds come before those from endpoints, although the document lists the
  // endpoints first. The index used below relies on this order.
  ASSERT_EQ(names(nodes), (std::vector<std::string>{"T", "wg"}));
  // A node built from an endpoint has no sni, tls, insecure or alpn, which the wireguard outbound
  // in FieldRulesPerType does have. The allowed_ips and address lists stay arrays.
  EXPECT_EQ(without_id(nodes[1]),
            R"({"type":"wireguard","name":"wg","server":"162.159.192.1","port":2408,"private_key":"PRIV",)"
            R"("reality_pbk":"PUB","wg_allowed":["0.0.0.0/0"],"wg_local":["172.16.0.2/32","fd01::2/128"],)"
            R"("pre_shared_key":"PSK","reserved":[1,2,3],"mtu":1280})");
  // Endpoints alone make a document too.
  EXPECT_EQ(names(parse_subscription_text(R"({"endpoints":[{"type":"wireguard","tag":"only","private_key":"K",)"
                                          R"("peers":[{"address":"w.example","port":51820}]}]})")),
            std::vector<std::string>{"only"});
}

TEST(SingBoxDocument, CarriesWhatTheCoreCanUse) {
  struct Case {
    const char* outbound;
    const char* expected;
  };
  // The hysteria row gives its upload rate twice: "30 Mbps" in up wins over 5 in up_mbps. The host
  // of httpupgrade is a plain string, not a list as for http, and lands in the same host_header.
  // Port ranges, the hop interval and the plugin options are already in the form the node uses and
  // pass through unchanged.
  const Case cases[] = {
      {R"({"type":"vmess","tag":"v","server":"s","server_port":443,"uuid":"u","security":"aes-128-gcm",
           "tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"safari"}},
           "transport":{"type":"ws","path":"/ws","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}})",
       R"({"type":"vmess","name":"v","server":"s","port":443,"sni":"","tls":true,"insecure":false,"alpn":"",)"
       R"("transport":"ws","path":"/ws","host_header":"","uuid":"u","alterId":0,"fingerprint":"safari",)"
       R"("security":"aes-128-gcm","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
      {R"({"type":"vless","tag":"u","server":"s","server_port":80,"uuid":"u",
           "transport":{"type":"httpupgrade","host":"h.example","path":"/up"}})",
       R"({"type":"vless","name":"u","server":"s","port":80,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("transport":"httpupgrade","path":"/up","host_header":"h.example","uuid":"u","flow":""})"},
      {R"({"type":"hysteria2","tag":"h","server":"s","server_port":443,"password":"p","server_ports":["5000:6000"],
           "hop_interval":"10s","obfs":{"type":"salamander","password":"ob"}})",
       R"({"type":"hysteria2","name":"h","server":"s","port":443,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("password":"p","obfs_password":"ob","server_ports":["5000:6000"],"hop_interval":"10s","obfs":"salamander"})"},
      {R"({"type":"hysteria","tag":"h1","server":"s","server_port":443,"auth_str":"p","up":"30 Mbps","up_mbps":5,
           "down_mbps":100,"obfs":"secret"})",
       R"({"type":"hysteria","name":"h1","server":"s","port":443,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("password":"p","up_mbps":30,"down_mbps":100,"obfs_password":"secret"})"},
      {R"({"type":"shadowsocks","tag":"o","server":"s","server_port":1,"method":"aes-128-gcm","password":"p",
           "plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=a.example"})",
       R"({"type":"shadowsocks","name":"o","server":"s","port":1,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("method":"aes-128-gcm","password":"p","plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=a.example"})"},
      {R"({"type":"tuic","tag":"t","server":"s","server_port":443,"uuid":"u","password":"p",
           "congestion_control":"bbr","udp_relay_mode":"quic"})",
       R"({"type":"tuic","name":"t","server":"s","port":443,"sni":"","tls":false,"insecure":false,"alpn":"",)"
       R"("uuid":"u","password":"p","congestion_control":"bbr","udp_relay_mode":"quic"})"},
  };
  for (const Case& c : cases) {
    // These rows go through a whole document, unlike FieldRulesPerType, so the options must also
    // survive the conversion that takes place while the text is being read.
    const std::vector<Node> nodes = parse_subscription_text(std::string("{\"outbounds\":[") + c.outbound + "]}");
    ASSERT_EQ(nodes.size(), 1u) << c.outbound;
    EXPECT_EQ(without_id(nodes[0]), c.expected) << c.outbound;
  }
}

TEST(LinkLists, Base64AndPlain) {
  // Mixes the line forms a list may have: CRLF and LF endings, an empty line, a line that is no
  // link, and a last line without an ending. A carriage return left on the first line would show
  // up in the name "A".
  const std::string links =
      "trojan://p@a.example:443#A\r\nss://m:p@b.example:1#B\n\nnot a link\nvless://u@c.example:1#C";
  EXPECT_EQ(names(parse_subscription_text(links)), (std::vector<std::string>{"A", "B", "C"}));
  // Encoding the same text must change nothing, so the base64 form is decoded first and then split
  // into lines by the same rules.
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
  // Here the link starts its own line, so it is found once the YAML shape has given nothing. In
  // the case above it stands behind "# " and is no link line.
  EXPECT_EQ(names(parse_subscription_text("proxies:\n  - {name: s, type: snell}\ntrojan://p@h:1#L\n")),
            std::vector<std::string>{"L"});
  // The opening bracket makes the text look like JSON, but a failed parse must hand the untouched
  // text on to the link reader.
  EXPECT_EQ(names(parse_subscription_text("[broken\ntrojan://p@h:1#L")), std::vector<std::string>{"L"});
  // The last value is the ideographic space U+3000, a blank outside ASCII. All three inputs must
  // give an empty list without an error.
  for (const char* empty : {"", "  \n\t ", "\u3000"}) EXPECT_TRUE(parse_subscription_text(empty).empty());
}

// The report counts what could not be read in the shape that gave the nodes: bad lines of a link
// list (plain or base64), unusable or unsupported entries of a document, never info entries, and
// nothing of a shape that was tried and gave no node.
TEST(ParseReport, CountsSkippedLinesAndEntries) {
  // Two lines give nodes, A and C. "hello" and the vmess link with a broken body are the two
  // unreadable ones. snell, SSR and ssr count as unsupported schemes, the last two as one protocol
  // whatever their case, and blank lines are not counted at all.
  const std::string links =
      "trojan://p@a.example:443#A\n\n  \nsnell://u@b.example:1#S\nhello\nvless://u@c.example:1#C\n"
      "SSR://YWJj\nssr://ZGVm\nvmess://not-base64-json\n";
  struct Case {
    std::string text;
    std::size_t nodes;
    // Counts unreadable lines or entries. Unsupported protocols are reported separately, so the
    // same entry must not appear in both.
    std::size_t skipped;
    const char* unsupported;  // the import report's text for protocols without support
  };
  // In the YAML row just the port 'x' counts as skipped, and in the JSON row just the outbound
  // without a server; info entries and "direct" add to neither figure. In the row that falls
  // through to links, the lines "proxies:" and "- {name: s ...}" are the two skipped ones, and the
  // snell entry of the abandoned document is no longer reported. A scheme may not contain a space
  // or start with a digit, so "a b" and "1x" name no protocol.
  const Case cases[] = {
      // Links of schemes without a parser are reported by protocol, not as unreadable lines.
      {links, 2, 2, "不支持的协议：snell、ssr"},
      {b64(links), 2, 2, "不支持的协议：snell、ssr"},
      {"proxies:\n  - {name: s, type: snell}\n  - {name: x, type: ss, server: s, port: 'x'}\n"
       "  - {name: 剩余流量, type: ss, server: s, port: 1}\n  - {name: ok, type: ss, server: s, port: 1}\n",
       1, 1, "不支持的协议：snell"},
      {R"({"outbounds":[{"type":"direct"},{"type":"vless","tag":"no server","server_port":1},)"
       R"({"type":"naive","tag":"n","server":"s","server_port":1},)"
       R"({"type":"vless","tag":"剩余 1G","server":"s","server_port":1},)"
       R"({"type":"vless","tag":"v","server":"s","server_port":1}]})",
       1, 1, "不支持的协议：naive"},
      // The document gave nothing: only the link lines after it count.
      {"proxies:\n  - {name: s, type: snell}\ntrojan://p@h:1#L\n", 1, 2, ""},
      // Text before "://" that is no scheme is unreadable text.
      {"a b://c\n1x://h\n", 0, 2, ""},
      {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    const ParsedNodes r = parse_subscription_nodes(c.text);
    EXPECT_EQ(r.nodes.size(), c.nodes) << c.text;
    EXPECT_EQ(r.skipped, c.skipped) << c.text;
    EXPECT_EQ(unsupported_protocols_text(r), c.unsupported) << c.text;
    // Both entry points must agree on the nodes, so the report can be added or ignored without
    // changing what is imported.
    EXPECT_EQ(names(r.nodes), names(parse_subscription_text(c.text))) << c.text;
  }
}

// SIP008: {"version": 1, "servers": [...]} of Shadowsocks servers.
TEST(Sip008Document, ServersBecomeShadowsocksNodes) {
  // Six servers, of which three become nodes. s3 has a port out of range and one entry has no
  // server; these two are counted as skipped. The info remark is dropped without being counted.
  const std::string doc = R"({"version":1,"servers":[
      {"id":"27b8a625","remarks":"Server 1","server":"s1.example","server_port":8388,"password":"p1",
       "method":"chacha20-ietf-poly1305","plugin":"simple-obfs","plugin_opts":"obfs=http;obfs-host=a.example"},
      {"server":"s2.example","server_port":"443","password":"p2","method":"aes-256-gcm"},
      {"server":"s3.example","server_port":99999,"password":"p3","method":"aes-256-gcm"},
      {"remarks":"no server","server_port":1},
      {"remarks":"剩余流量：10G","server":"s4.example","server_port":1,"password":"p","method":"aes-256-gcm"},
      {"server":"s5.example","server_port":1,"password":"p","method":"aes-256-gcm","plugin":"kcptun"}],
      "bytes_used":1,"bytes_remaining":2})";
  const ParsedNodes r = parse_subscription_nodes(doc);
  // Stops here on a wrong count, since the lines below index up to nodes[2].
  ASSERT_EQ(r.nodes.size(), 3u);
  // The plugin name simple-obfs is translated to obfs-local, while its option string is taken over
  // as it stands.
  EXPECT_EQ(without_id(r.nodes[0]), R"({"type":"shadowsocks","name":"Server 1","server":"s1.example","port":8388,)"
                                    R"("method":"chacha20-ietf-poly1305","password":"p1","plugin":"obfs-local",)"
                                    R"("plugin_opts":"obfs=http;obfs-host=a.example"})");
  // Without remarks the name is made from "ss-" and the server. The port given as the text "443"
  // becomes a number.
  EXPECT_EQ(without_id(r.nodes[1]), R"({"type":"shadowsocks","name":"ss-s2.example","server":"s2.example","port":443,)"
                                    R"("method":"aes-256-gcm","password":"p2"})");
  // An unsupported plugin keeps the node in the list and marks it as unusable, so it does not add
  // to the skipped count. The missing options appear as an empty string.
  EXPECT_EQ(without_id(r.nodes[2]), R"({"type":"shadowsocks","name":"ss-s5.example","server":"s5.example","port":1,)"
                                    R"("method":"aes-256-gcm","password":"p","plugin":"kcptun",)"
                                    R"("plugin_opts":"","unusable":"不支持的插件：kcptun"})");
  EXPECT_EQ(r.skipped, 2u);  // the port out of range and the entry without server
  // A document without usable servers falls through to the link lines (none here).
  EXPECT_TRUE(parse_subscription_text(R"({"version":1,"servers":[{"server_port":1}]})").empty());
}

TEST(DocumentPorts, OutOfRangeSkipsTheEntry) {
  struct Case {
    const char* port;
    bool kept;
  };
  // 65535 and 65536 sit on both sides of the upper limit, and 0 is still accepted. The 19-digit
  // value is the largest signed 64-bit integer: its low sixteen bits are all set, so narrowing it
  // before the range check could turn it into the valid port 65535. In the same way 70000 would
  // become 4464.
  const Case cases[] = {{"70000", false}, {"-1", false},   {"9223372036854775807", false},
                        {"65536", false}, {"65535", true}, {"0", true},
                        {"443", true}};
  for (const Case& c : cases) {
    // The port is inserted without quotes in both documents, so each parser sees a number and not
    // text. The same row thus holds the YAML and JSON readers to one range rule.
    const std::string yaml =
        std::string("proxies:\n  - {name: p, type: ss, server: s, port: ") + c.port + ", cipher: m, password: x}\n";
    const std::string json =
        std::string(R"({"outbounds":[{"type":"trojan","tag":"p","server":"s","server_port":)") + c.port + "}]}";
    for (const std::string& doc : {yaml, json}) {
      const std::vector<Node> nodes = parse_subscription_text(doc);
      // A bad port must remove the entry, not clamp the value or replace it with 0.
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
  // Each line is 34 bytes long, so the loop ends at most 34 bytes over the cap, a close test of
  // the limit. The remark begins with the UTF-8 bytes of 剩余, and the space after \x99 ends that
  // escape before the digit 1.
  std::string links;
  while (links.size() <= MAX_SUBSCRIPTION_BYTES) links += "trojan://p@h.example:443#\xe5\x89\xa9\xe4\xbd\x99 1\n";
  EXPECT_TRUE(parse_subscription_text(links).empty());
  // The same limit must hold for the info reader, which is given the body separately from the node
  // parser.
  EXPECT_TRUE(extract_sub_info(links).empty());
  // Cuts to exactly the cap, which may fall in the middle of a line. The next line then trims back
  // to just after the last line feed, so whole links remain.
  links.resize(MAX_SUBSCRIPTION_BYTES);
  links.resize(links.rfind('\n') + 1);
  // The counterpart to the refusal above: nearly the same text, now within the cap, must give
  // nodes. This shows that size was the reason for the empty result.
  EXPECT_FALSE(parse_subscription_text(links).empty());

#ifdef ORVANE_TEST_HAS_MMAP
  // 2684354563 bytes, which is above the largest 32-bit int, 2147483647; converted to int it would
  // typically turn negative. The braces make the 5 a size_t, so the shift does not overflow int.
  const std::size_t huge = (std::size_t{5} << 29) + 3;  // 2.5 GiB
  // Asks for address space rather than memory: the mapping is anonymous and private, and
  // MAP_NORESERVE sets no swap aside. Pages would be brought in only when touched, so the test
  // stays cheap as long as the parser refuses by size alone.
  void* const map = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Systems with a tight address space limit may refuse the mapping. The test then ends as
  // skipped, but the checks above have already run and their failures still count.
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for a 2.5 GiB view";
  const std::string_view view(static_cast<const char*>(map), huge);
  EXPECT_TRUE(parse_subscription_text(view).empty());
  EXPECT_TRUE(extract_sub_info(view).empty());
  // The view points into the mapping and must not be used after this. The checks before it are
  // EXPECT and not ASSERT, so a failure does not leave the function early and the mapping is still
  // released.
  munmap(map, huge);
#endif
}

TEST(InfoNames, KeywordsInAnyCase) {
  // The keyword may stand anywhere in the name and in any case: "EXPIRE: 2026" and "Traffic Reset"
  // match as well as the Chinese terms. Both document readers rely on such names to leave out
  // entries that carry a notice instead of a server.
  for (const char* yes :
       {"剩余流量：1 GB", "套餐到期", "EXPIRE: 2026", "Traffic Reset", "防失联地址", "过期时间：2026-04-21"})
    EXPECT_TRUE(_is_info_node(yes)) << yes;
  // "expiry" shares its first five letters with "expire" but does not contain it, so a shortened
  // keyword would fail here. An empty name is no info name either, and such an entry is kept.
  for (const char* no : {"香港 01", "", "expiry"}) EXPECT_FALSE(_is_info_node(no)) << no;
}

}  // namespace
}  // namespace orvane
