// Share links: each scheme's fields, defaults and key order, and the lines that give nothing.
#include <gtest/gtest.h>

#include <QByteArray>

#include "node_test_util.h"
#include "nodes/share_links.h"

namespace orvane {

namespace {

using test::without_id;

std::string b64(const std::string& s, QByteArray::Base64Options opts = QByteArray::Base64Encoding) {
  const QByteArray b = QByteArray(s.data(), static_cast<int>(s.size())).toBase64(opts);
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

std::string vmess(const std::string& json, QByteArray::Base64Options opts = QByteArray::Base64Encoding) {
  return "vmess://" + b64(json, opts);
}

struct LinkCase {
  const char* what;
  std::string link;
  std::string expected;  // node without id, or "" when the link gives nothing
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.what; }

class ShareLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShareLink, GivesTheExpectedNode) {
  const LinkCase& c = GetParam();
  const std::optional<Node> n = parse_share_link(c.link);
  if (c.expected.empty()) {
    EXPECT_FALSE(n.has_value()) << c.link << "\n gave " << n->dump();
  } else {
    ASSERT_TRUE(n.has_value()) << c.link;
    EXPECT_EQ(without_id(*n), c.expected) << c.link;
  }
}

const std::string kVmessFull =
    R"({"v":"2","ps":"香港 01","add":"hk.example.com","port":"443","id":"b8-31","aid":"0","net":"ws",)"
    R"("type":"none","host":"cdn.example.com","path":"/ray","tls":"tls"})";
const std::string kVmessFullNode =
    R"({"type":"vmess","name":"香港 01","server":"hk.example.com","port":443,"uuid":"b8-31","alterId":0,)"
    R"("tls":true,"sni":"cdn.example.com","transport":"ws","path":"/ray","host_header":"cdn.example.com"})";
// Its standard base64 holds "+" and "/", so the URL-safe form differs.
const std::string kVmessUrlSafe = R"({"add":"a.example","port":1,"ps":"???>>>~~~"})";
const std::string kVmessUrlSafeNode =
    R"({"type":"vmess","name":"???>>>~~~","server":"a.example","port":1,"uuid":"","alterId":0,"tls":false,)"
    R"("sni":"","transport":"tcp","path":"","host_header":""})";

INSTANTIATE_TEST_SUITE_P(
    Vmess, ShareLink,
    ::testing::Values(
        LinkCase{"all fields", vmess(kVmessFull), kVmessFullNode},
        LinkCase{"capital scheme, no padding", "VMESS://" + vmess(kVmessFull, QByteArray::OmitTrailingEquals).substr(8),
                 kVmessFullNode},
        LinkCase{"URL-safe alphabet without padding",
                 vmess(kVmessUrlSafe, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
                 kVmessUrlSafeNode},
        LinkCase{"sni beats host; empty net copied; numeric aid; tls must be exactly tls",
                 vmess(R"({"add":"s","port":80,"aid":4,"sni":"sni.example","host":"h","net":"","tls":"TLS"})"),
                 R"({"type":"vmess","name":"vmess-s","server":"s","port":80,"uuid":"","alterId":4,"tls":false,)"
                 R"("sni":"sni.example","transport":"","path":"","host_header":"h"})"},
        LinkCase{"non-numeric port gives 0, empty aid 0", vmess(R"({"add":"s","port":"abc","aid":""})"),
                 R"({"type":"vmess","name":"vmess-s","server":"s","port":0,"uuid":"","alterId":0,"tls":false,)"
                 R"("sni":"","transport":"tcp","path":"","host_header":""})"},
        LinkCase{"non-numeric aid", vmess(R"({"add":"s","port":1,"aid":"x"})"), ""},
        LinkCase{"JSON list", vmess(R"([{"add":"s"}])"), ""}, LinkCase{"not base64 JSON", "vmess://not-json", ""},
        LinkCase{"JSON with invalid UTF-8", vmess("{\"add\":\"\xff\"}"), ""}));

INSTANTIATE_TEST_SUITE_P(
    Vless, ShareLink,
    ::testing::Values(
        LinkCase{"reality with grpc, percent-decoded path and host, raw sni",
                 "Vless://uu%2Did@Example.COM:8443?security=reality&sni=a%2Eb&flow=xtls-rprx-vision&type=grpc"
                 "&path=%2Fp&host=h%2Bx&pbk=Pk-_x&sid=08#%E6%97%A5%E6%9C%AC+1",
                 R"({"type":"vless","uuid":"uu-id","server":"example.com","port":8443,"name":"日本+1","tls":true,)"
                 R"("reality":true,"sni":"a%2Eb","flow":"xtls-rprx-vision","transport":"grpc","path":"/p",)"
                 R"("host_header":"h+x","reality_pbk":"Pk-_x","reality_sid":"08"})"},
        LinkCase{"pbk and sid only with REALITY", "vless://u@h:1?security=tls&pbk=k&sid=1",
                 R"({"type":"vless","uuid":"u","server":"h","port":1,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"tcp","path":"","host_header":""})"},
        LinkCase{"no port, no query: port 0, tcp, default name", "vless://u@h.example",
                 R"({"type":"vless","uuid":"u","server":"h.example","port":0,"name":"vless-h.example","tls":false,)"
                 R"("reality":false,"sni":"","flow":"","transport":"tcp","path":"","host_header":""})"},
        LinkCase{"last of a repeated parameter; pieces without = ignored",
                 "vless://u@h:1?security=none&flag&security=tls",
                 R"({"type":"vless","uuid":"u","server":"h","port":1,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"tcp","path":"","host_header":""})"},
        LinkCase{"port above 65535", "vless://u@h:65536", ""}, LinkCase{"port with a letter", "vless://u@h:44a", ""},
        LinkCase{"unbalanced IPv6 bracket", "vless://u@[::1:443", ""}));

INSTANTIATE_TEST_SUITE_P(
    Trojan, ShareLink,
    ::testing::Values(
        LinkCase{"no port: 443; password before ':' only; peer as sni",
                 "trojan://pa%40ss:word@t.example?peer=p.example&type=ws&path=%2Fw#T",
                 R"({"type":"trojan","password":"pa@ss","server":"t.example","port":443,"name":"T","tls":true,)"
                 R"("sni":"p.example","transport":"ws","path":"/w"})"},
        LinkCase{"port 0: 443; security none", "trojan://p@t:0?security=none&sni=s&peer=x",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"trojan-t","tls":false,)"
                 R"("sni":"s","transport":"tcp","path":""})"},
        LinkCase{"port out of range", "trojan://p@t:70000", ""}));

const std::string kSsNode =
    R"({"type":"shadowsocks","name":"SS 1","server":"1.2.3.4","port":8388,"method":"aes-256-gcm","password":"p:w"})";

INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, ShareLink,
    ::testing::Values(
        LinkCase{"base64 user information", "ss://" + b64("aes-256-gcm:p:w") + "@1.2.3.4:8388#SS%201", kSsNode},
        LinkCase{"percent-encoded user information", "ss://aes-256-gcm:p%3Aw@1.2.3.4:8388#SS%201", kSsNode},
        LinkCase{"whole body base64", "ss://" + b64("aes-256-gcm:p:w@1.2.3.4:8388") + "#SS%201", kSsNode},
        LinkCase{"host, port, slash and query: the slash stays in the port text",
                 "ss://" + b64("aes-128-gcm:pw") + "@h.example:8388/?plugin=obfs-local",
                 R"({"type":"shadowsocks","name":"ss-h.example","server":"h.example","port":0,)"
                 R"("method":"aes-128-gcm","password":"pw"})"},
        LinkCase{"query dropped; IPv6 brackets removed",
                 "ss://" + b64("chacha20-ietf-poly1305:pw") + "@[2001:db8::1]:443?plugin=x",
                 R"({"type":"shadowsocks","name":"ss-2001:db8::1","server":"2001:db8::1","port":443,)"
                 R"("method":"chacha20-ietf-poly1305","password":"pw"})"},
        LinkCase{"port above 65535 gives 0", "ss://m:p@h:65536",
                 R"({"type":"shadowsocks","name":"ss-h","server":"h","port":0,"method":"m","password":"p"})"},
        LinkCase{"user information without ':' after decoding is the password", "ss://" + b64("onlypassword") + "@h:1",
                 R"({"type":"shadowsocks","name":"ss-h","server":"h","port":1,"method":"","password":"onlypassword"})"},
        LinkCase{"host part without ':' still gives a node", "ss://" + b64("m:p@hostonly"),
                 R"({"type":"shadowsocks","name":"ss-","server":"","port":0,"method":"m","password":"p"})"}));

INSTANTIATE_TEST_SUITE_P(
    Hysteria, ShareLink,
    ::testing::Values(
        LinkCase{"hy2 takes auth when there is no user; name from the scheme as written",
                 "HY2://@Hy.Example:0?auth=a%20b&insecure=1&sni=s",
                 R"({"type":"hysteria2","password":"a b","server":"hy.example","port":443,"name":"hy2-hy.example",)"
                 R"("sni":"s","insecure":true})"},
        LinkCase{"hysteria2 user beats auth", "hysteria2://us%3Aer@h:8443?auth=no&insecure=yes#N",
                 R"({"type":"hysteria2","password":"us:er","server":"h","port":8443,"name":"N","sni":"",)"
                 R"("insecure":false})"},
        LinkCase{"hysteria (v1)", "hysteria://h:36712?auth=s&insecure=true",
                 R"({"type":"hysteria","password":"s","server":"h","port":36712,"name":"hysteria-h","sni":"",)"
                 R"("insecure":true})"},
        LinkCase{"bad port", "hy2://p@h:1x", ""}));

INSTANTIATE_TEST_SUITE_P(
    SocksHttp, ShareLink,
    ::testing::Values(
        LinkCase{"socks5 with IPv6, user and password decoded separately",
                 "socks5://us%40er:p%3Ass@[2001:DB8::2]:1081#s%205",
                 R"({"type":"socks","username":"us@er","password":"p:ss","server":"2001:db8::2","port":1081,)"
                 R"("name":"s 5"})"},
        LinkCase{"socks5 default port", "socks5://h",
                 R"({"type":"socks","username":"","password":"","server":"h","port":1080,"name":"socks-h"})"},
        LinkCase{
            "https is plain http on 8080", "https://u@h.example",
            R"({"type":"http","username":"u","password":"","server":"h.example","port":8080,"name":"http-h.example"})"},
        LinkCase{"socks4", "socks4://h:9",
                 R"({"type":"socks","username":"","password":"","server":"h","port":9,"name":"socks-h"})"},
        LinkCase{"bad port", "http://h:-1", ""}));

INSTANTIATE_TEST_SUITE_P(Unsupported, ShareLink,
                         ::testing::Values(LinkCase{"tuic", "tuic://u:p@h:1", ""},
                                           LinkCase{"anytls", "anytls://p@h:1", ""},
                                           LinkCase{"no scheme separator", "just some text", ""},
                                           LinkCase{"blank", "  \t ", ""}, LinkCase{"empty scheme", "://h", ""}));

// A link without a host still gives a node; the caller decides what an empty server means.
INSTANTIATE_TEST_SUITE_P(EmptyServer, ShareLink,
                         ::testing::Values(LinkCase{
                             "vless with nothing after the scheme", "vless://",
                             R"({"type":"vless","uuid":"","server":"","port":0,"name":"vless-","tls":false,)"
                             R"("reality":false,"sni":"","flow":"","transport":"tcp","path":"","host_header":""})"}));

// Text as UTF-8: percent-decoding keeps "+", decodes UTF-8 and turns broken sequences into
// U+FFFD; raw bytes that are not UTF-8 are read the same way, so every node dumps cleanly.
TEST(ShareLinkText, BrokenUtf8BecomesReplacementCharacters) {
  const std::optional<Node> a = parse_share_link("trojan://p@h#%E6%97%A5+%E6%97");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["name"], "日+\xEF\xBF\xBD");
  const std::optional<Node> b = parse_share_link("trojan://p\xff@h#n\xc3");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["password"], "p\xEF\xBF\xBD");
  EXPECT_EQ((*b)["name"], "n\xEF\xBF\xBD");
  EXPECT_NO_THROW((void)b->dump());
}

TEST(ShareLinkText, EveryParseGivesANewId) {
  const std::optional<Node> a = parse_share_link("socks5://h");
  const std::optional<Node> b = parse_share_link("socks5://h");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(test::is_new_id(*a));
  EXPECT_NE((*a)["id"], (*b)["id"]);
}

}  // namespace
}  // namespace orvane
