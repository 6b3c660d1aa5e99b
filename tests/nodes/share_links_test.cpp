// Share links: each scheme's fields, defaults and key order, and the lines that give nothing.
#include <gtest/gtest.h>

#include <QByteArray>

#include "node_test_util.h"
#include "nodes/share_links.h"

namespace orvane {

namespace {

using test::b64;
using test::without_id;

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
        LinkCase{"JSON with invalid UTF-8", vmess("{\"add\":\"\xff\"}"), ""},
        LinkCase{"base64 followed by #name: the name is used when ps is empty",
                 vmess(R"({"add":"s","port":1,"ps":""})") + "#My%20Node",
                 R"({"type":"vmess","name":"My Node","server":"s","port":1,"uuid":"","alterId":0,"tls":false,)"
                 R"("sni":"","transport":"tcp","path":"","host_header":""})"},
        LinkCase{"ps wins over #name", vmess(kVmessFull) + "#other", kVmessFullNode},
        LinkCase{
            "scy, allowInsecure, alpn, fp and early data in the ws path",
            vmess(R"({"add":"s","port":443,"id":"u","aid":0,"scy":"aes-128-gcm","net":"ws","path":"/ws?ed=2048",)"
                  R"("host":"h","tls":"tls","alpn":"h2,http/1.1","fp":"firefox","allowInsecure":true})"),
            R"({"type":"vmess","name":"vmess-s","server":"s","port":443,"uuid":"u","alterId":0,"tls":true,)"
            R"("sni":"h","transport":"ws","path":"/ws","host_header":"h","security":"aes-128-gcm","insecure":true,)"
            R"("alpn":"h2,http/1.1","fingerprint":"firefox","max_early_data":2048,)"
            R"("early_data_header_name":"Sec-WebSocket-Protocol"})"},
        LinkCase{"TCP with an HTTP header disguise is the HTTP transport with the first Host name",
                 vmess(R"({"add":"s","port":80,"type":"http","host":"a.example, b.example","path":"/p"})"),
                 R"({"type":"vmess","name":"vmess-s","server":"s","port":80,"uuid":"","alterId":0,"tls":false,)"
                 R"("sni":"a.example, b.example","transport":"http","path":"/p","host_header":"a.example"})"},
        LinkCase{
            "the HTTP header disguise over TLS is unusable (the core's HTTP transport speaks HTTP/2 there)",
            vmess(R"({"add":"s","port":443,"net":"tcp","type":"http","tls":"tls"})"),
            R"({"type":"vmess","name":"vmess-s","server":"s","port":443,"uuid":"","alterId":0,"tls":true,)"
            R"("sni":"","transport":"tcp","path":"","host_header":"","unusable":"不支持的传输方式：tcp（HTTP 伪装）"})"},
        LinkCase{"httpupgrade drops early data from the path; alpn as a list",
                 vmess(R"({"add":"s","port":443,"net":"httpupgrade","path":"/up?ed=2048&x=1","tls":"tls",)"
                       R"("alpn":["h3","spdy/3.1"]})"),
                 R"({"type":"vmess","name":"vmess-s","server":"s","port":443,"uuid":"","alterId":0,"tls":true,)"
                 R"("sni":"","transport":"httpupgrade","path":"/up?x=1","host_header":"","alpn":"h3,spdy/3.1"})"},
        LinkCase{"URL form with REALITY over gRPC keeps the key and short id",
                 "vmess://u@h:443?security=reality&type=grpc&serviceName=g&pbk=Pk&sid=0a&sni=s.example",
                 R"({"type":"vmess","name":"vmess-h","server":"h","port":443,"uuid":"u","alterId":0,"tls":true,)"
                 R"("sni":"s.example","transport":"grpc","path":"g","host_header":"","reality":true,)"
                 R"("reality_pbk":"Pk","reality_sid":"0a"})"},
        LinkCase{"mKCP is unusable", vmess(R"({"add":"s","port":80,"net":"kcp"})"),
                 R"({"type":"vmess","name":"vmess-s","server":"s","port":80,"uuid":"","alterId":0,"tls":false,)"
                 R"("sni":"","transport":"kcp","path":"","host_header":"","unusable":"不支持的传输方式：kcp"})"},
        LinkCase{"numeric port out of range", vmess(R"({"add":"s","port":70000})"), ""},
        LinkCase{
            "URL form with gRPC service name",
            "vmess://uuid@h.example:443?encryption=auto&type=grpc&serviceName=svc&security=tls&sni=s.example#AEAD",
            R"({"type":"vmess","name":"AEAD","server":"h.example","port":443,"uuid":"uuid","alterId":0,"tls":true,)"
            R"("sni":"s.example","transport":"grpc","path":"svc","host_header":"","security":"auto"})"}));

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
        LinkCase{"unbalanced IPv6 bracket", "vless://u@[::1:443", ""},
        LinkCase{"gRPC service name from serviceName",
                 "vless://u@h:443?security=tls&type=grpc&serviceName=my%2Fsvc&mode=multi",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"grpc","path":"my/svc","host_header":""})"},
        LinkCase{"early data in the ws path; alpn, fp, allowInsecure",
                 "vless://u@h:443?security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn&alpn=h2%2Chttp%2F1.1&fp=safari"
                 "&allowInsecure=1",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"ws","path":"/ws","host_header":"cdn","insecure":true,)"
                 R"("alpn":"h2,http/1.1","fingerprint":"safari","max_early_data":2048,)"
                 R"("early_data_header_name":"Sec-WebSocket-Protocol"})"},
        LinkCase{"early data as a parameter; the path keeps its other query; insecure=0",
                 "vless://u@h:443?security=tls&type=ws&path=%2Fws%3Fa%3D1&ed=1024&insecure=0",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"ws","path":"/ws?a=1","host_header":"","insecure":false,)"
                 R"("max_early_data":1024,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        LinkCase{"xhttp is unusable", "vless://u@h:443?security=reality&type=xhttp&path=%2Fx&pbk=k",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":true,)"
                 R"("sni":"","flow":"","transport":"xhttp","path":"/x","host_header":"","reality_pbk":"k",)"
                 R"("unusable":"不支持的传输方式：xhttp"})"},
        LinkCase{"httpupgrade is expressible",
                 "vless://u@h:443?security=tls&type=httpupgrade&path=%2Fup&host=a.example",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"httpupgrade","path":"/up","host_header":"a.example"})"},
        LinkCase{"TCP with an HTTP header disguise and no TLS is the HTTP transport",
                 "vless://u@h:80?type=tcp&headerType=http&host=a.example%2Cb.example&path=%2Fp",
                 R"({"type":"vless","uuid":"u","server":"h","port":80,"name":"vless-h","tls":false,"reality":false,)"
                 R"("sni":"","flow":"","transport":"http","path":"/p","host_header":"a.example"})"},
        LinkCase{"httpupgrade has no early data: ed leaves the path, the rest stays",
                 "vless://u@h:443?security=tls&type=httpupgrade&path=%2Fup%3Fed%3D2048%26k%3Dv&ed=4096",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"httpupgrade","path":"/up?k=v","host_header":""})"},
        LinkCase{"bare flags: ws alone switches WebSocket on; IPv6 host; alpn values all kept",
                 "vless://u@[2001:DB8::1]:443?udp&tfo&ws&wspath=/ws%3Fed%3D2048&security=tls&alpn=h3,spdy/3.1"
                 "&alpn=h2",
                 R"({"type":"vless","uuid":"u","server":"2001:db8::1","port":443,"name":"vless-2001:db8::1",)"
                 R"("tls":true,"reality":false,"sni":"","flow":"","transport":"ws","path":"/ws","host_header":"",)"
                 R"("alpn":"h3,spdy/3.1,h2","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"})"},
        LinkCase{"raw is tcp; its HTTP header disguise over TLS is unusable",
                 "vless://u@h:443?security=tls&type=raw&headerType=http",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"","transport":"tcp","path":"","host_header":"",)"
                 R"("unusable":"不支持的传输方式：tcp（HTTP 伪装）"})"}));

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
        LinkCase{"port out of range", "trojan://p@t:70000", ""},
        LinkCase{
            "ws with host, early data, alpn, fp, allowInsecure",
            "trojan://p@t.example:443?type=ws&host=cdn.example&path=%2Fws%3Fed%3D2048&sni=t.example&alpn=h2&fp=chrome"
            "&allowInsecure=1#T",
            R"({"type":"trojan","password":"p","server":"t.example","port":443,"name":"T","tls":true,)"
            R"("sni":"t.example","transport":"ws","path":"/ws","host_header":"cdn.example","insecure":true,)"
            R"("alpn":"h2","fingerprint":"chrome","max_early_data":2048,)"
            R"("early_data_header_name":"Sec-WebSocket-Protocol"})"},
        LinkCase{"gRPC service name", "trojan://p@t:443?type=grpc&serviceName=g",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"trojan-t","tls":true,"sni":"",)"
                 R"("transport":"grpc","path":"g"})"},
        LinkCase{"the short WebSocket form: ws=1 and wspath",
                 "trojan://p@t:443?ws=1&wspath=%2Fpath%3Fed%3D2048&peer=s#T",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"T","tls":true,"sni":"s",)"
                 R"("transport":"ws","path":"/path","max_early_data":2048,)"
                 R"("early_data_header_name":"Sec-WebSocket-Protocol"})"},
        LinkCase{"bare ws flag beside other bare flags, IPv6 host",
                 "trojan://p@[2001:db8::7]:443?udp&tfo&ws&wspath=%2Fws&sni=s#T",
                 R"({"type":"trojan","password":"p","server":"2001:db8::7","port":443,"name":"T","tls":true,)"
                 R"("sni":"s","transport":"ws","path":"/ws"})"},
        LinkCase{"ws=0 is no switch", "trojan://p@t:443?ws=0&wspath=%2Fws",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"trojan-t","tls":true,"sni":"",)"
                 R"("transport":"tcp","path":""})"},
        LinkCase{"REALITY over gRPC keeps the key and short id",
                 "trojan://p@t:443?security=reality&type=grpc&serviceName=g&pbk=Pk&sid=0a&fp=chrome",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"trojan-t","tls":true,"sni":"",)"
                 R"("transport":"grpc","path":"g","reality":true,"reality_pbk":"Pk","reality_sid":"0a",)"
                 R"("fingerprint":"chrome"})"},
        LinkCase{"type wins over the short form", "trojan://p@t:443?type=grpc&serviceName=g&ws=1&wspath=%2Fw",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"trojan-t","tls":true,"sni":"",)"
                 R"("transport":"grpc","path":"g"})"},
        LinkCase{"mKCP is unusable", "trojan://p@t:443?type=kcp",
                 R"({"type":"trojan","password":"p","server":"t","port":443,"name":"trojan-t","tls":true,"sni":"",)"
                 R"("transport":"kcp","path":"","unusable":"不支持的传输方式：kcp"})"}));

const std::string kSsNode =
    R"({"type":"shadowsocks","name":"SS 1","server":"1.2.3.4","port":8388,"method":"aes-256-gcm","password":"p:w"})";

INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, ShareLink,
    ::testing::Values(
        LinkCase{"base64 user information", "ss://" + b64("aes-256-gcm:p:w") + "@1.2.3.4:8388#SS%201", kSsNode},
        LinkCase{"percent-encoded user information", "ss://aes-256-gcm:p%3Aw@1.2.3.4:8388#SS%201", kSsNode},
        LinkCase{"whole body base64", "ss://" + b64("aes-256-gcm:p:w@1.2.3.4:8388") + "#SS%201", kSsNode},
        LinkCase{"SIP002 host, port, slash and plugin: the slash belongs to the form",
                 "ss://" + b64("aes-128-gcm:pw") + "@h.example:8388/?plugin=obfs-local",
                 R"({"type":"shadowsocks","name":"ss-h.example","server":"h.example","port":8388,)"
                 R"("method":"aes-128-gcm","password":"pw","plugin":"obfs-local","plugin_opts":""})"},
        LinkCase{"query dropped; IPv6 brackets removed",
                 "ss://" + b64("chacha20-ietf-poly1305:pw") + "@[2001:db8::1]:443?unsupported=x",
                 R"({"type":"shadowsocks","name":"ss-2001:db8::1","server":"2001:db8::1","port":443,)"
                 R"("method":"chacha20-ietf-poly1305","password":"pw"})"},
        LinkCase{"port above 65535 gives 0", "ss://m:p@h:65536",
                 R"({"type":"shadowsocks","name":"ss-h","server":"h","port":0,"method":"m","password":"p"})"},
        LinkCase{"user information without ':' after decoding is the password", "ss://" + b64("onlypassword") + "@h:1",
                 R"({"type":"shadowsocks","name":"ss-h","server":"h","port":1,"method":"","password":"onlypassword"})"},
        LinkCase{"host part without ':' still gives a node", "ss://" + b64("m:p@hostonly"),
                 R"({"type":"shadowsocks","name":"ss-","server":"","port":0,"method":"m","password":"p"})"},
        LinkCase{
            "SIP002 example 1: Base64URL user information", "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1",
            R"({"type":"shadowsocks","name":"Example1","server":"192.168.100.1","port":8888,"method":"aes-128-gcm",)"
            R"("password":"test"})"},
        LinkCase{"SIP002 example 2: obfs-local plugin",
                 "ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:8888/?plugin=obfs-local%3Bobfs%3Dhttp#Example2",
                 R"({"type":"shadowsocks","name":"Example2","server":"192.168.100.1","port":8888,"method":"rc4-md5",)"
                 R"("password":"passwd","plugin":"obfs-local","plugin_opts":"obfs=http"})"},
        LinkCase{
            "SIP002 example 3: 2022 key, percent-encoded",
            "ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2B0tx%2FtRizJN9K8y%2BuKlW2qjlI%3D@192.168.100.1:8888"
            "#Example3",
            R"({"type":"shadowsocks","name":"Example3","server":"192.168.100.1","port":8888,)"
            R"("method":"2022-blake3-aes-256-gcm","password":"YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI="})"},
        LinkCase{"2022 multi-user keys joined by ':'", "ss://2022-blake3-aes-128-gcm:a2V5MQ%3D%3D%3Aa2V5Mg%3D%3D@h:1",
                 R"({"type":"shadowsocks","name":"ss-h","server":"h","port":1,"method":"2022-blake3-aes-128-gcm",)"
                 R"("password":"a2V5MQ==:a2V5Mg=="})"},
        LinkCase{
            "percent-encoded base64 padding", "ss://YWVzLTEyOC1nY206cHc%3D@h:1",
            R"({"type":"shadowsocks","name":"ss-h","server":"h","port":1,"method":"aes-128-gcm","password":"pw"})"},
        LinkCase{"whole body base64 with '@' in the password: the host follows the last '@'",
                 "ss://" + b64("aes-256-gcm:p@ss@1.2.3.4:8388") + "#SS%201",
                 R"({"type":"shadowsocks","name":"SS 1","server":"1.2.3.4","port":8388,"method":"aes-256-gcm",)"
                 R"("password":"p@ss"})"},
        LinkCase{
            "v2ray-plugin options",
            "ss://YWVzLTEyOC1nY206dGVzdA@h:443/?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dcdn.example",
            R"({"type":"shadowsocks","name":"ss-h","server":"h","port":443,"method":"aes-128-gcm","password":"test",)"
            R"("plugin":"v2ray-plugin","plugin_opts":"mode=websocket;tls;host=cdn.example"})"},
        LinkCase{
            "simple-obfs is obfs-local", "ss://YWVzLTEyOC1nY206dGVzdA@h:80?plugin=simple-obfs%3Bobfs%3Dtls",
            R"({"type":"shadowsocks","name":"ss-h","server":"h","port":80,"method":"aes-128-gcm","password":"test",)"
            R"("plugin":"obfs-local","plugin_opts":"obfs=tls"})"},
        LinkCase{
            "a plugin the configuration cannot run", "ss://YWVzLTEyOC1nY206dGVzdA@h:80/?plugin=kcptun%3Bmode%3Dfast",
            R"({"type":"shadowsocks","name":"ss-h","server":"h","port":80,"method":"aes-128-gcm","password":"test",)"
            R"("plugin":"kcptun","plugin_opts":"mode=fast","unusable":"不支持的插件：kcptun"})"},
        LinkCase{
            "plugin options keep backslash-escaped ';' and '=' inside one value",
            "ss://YWVzLTEyOC1nY206dGVzdA@h:443/?plugin=v2ray-plugin%3Bpath%3D%2Fa%5C%3Bb%5C%3Dc%3Bhost%3Dcdn.example",
            R"({"type":"shadowsocks","name":"ss-h","server":"h","port":443,"method":"aes-128-gcm","password":"test",)"
            R"("plugin":"v2ray-plugin","plugin_opts":"path=/a\\;b\\=c;host=cdn.example"})"},
        LinkCase{
            "behind ShadowTLS: kept as the plugin and unusable, never plain Shadowsocks",
            "ss://" + b64("2022-blake3-aes-128-gcm:k") + "@h.example:443?shadow-tls=" +
                b64(R"({"host":"cloud.example","password":"st;pw","version":"3"})") + "#ST",
            R"({"type":"shadowsocks","name":"ST","server":"h.example","port":443,)"
            R"("method":"2022-blake3-aes-128-gcm","password":"k","plugin":"shadow-tls",)"
            R"("plugin_opts":"host=cloud.example;password=st\\;pw;version=3","unusable":"不支持的插件：shadow-tls"})"}));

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
        LinkCase{"bad port", "hy2://p@h:1x", ""},
        LinkCase{"hysteria2 authenticates with the whole user information", "hysteria2://user:pass@h:443",
                 R"({"type":"hysteria2","password":"user:pass","server":"h","port":443,"name":"hysteria2-h","sni":"",)"
                 R"("insecure":false})"},
        LinkCase{"the published example: multi-port, obfs, pinSHA256 ignored",
                 "hysteria2://letmein@example.com:123,5000-6000/?insecure=1&obfs=salamander&obfs-password=gawrgura"
                 "&pinSHA256=deadbeef&sni=real.example.com",
                 R"({"type":"hysteria2","password":"letmein","server":"example.com","port":123,)"
                 R"("name":"hysteria2-example.com","sni":"real.example.com","insecure":true,"obfs":"salamander",)"
                 R"("obfs_password":"gawrgura","server_ports":["123:123","5000:6000"]})"},
        LinkCase{
            "mport, hop interval, bandwidth with units",
            "hy2://p@h:443?mport=20000-50000&hop_interval=30&up=50%20Mbps&down=100",
            R"({"type":"hysteria2","password":"p","server":"h","port":443,"name":"hy2-h","sni":"","insecure":false,)"
            R"("up_mbps":50,"down_mbps":100,"server_ports":["20000:50000"],"hop_interval":"30s"})"},
        LinkCase{
            "an obfuscation the configuration cannot write", "hy2://p@h:443?obfs=gecko&obfs-password=x",
            R"({"type":"hysteria2","password":"p","server":"h","port":443,"name":"hy2-h","sni":"","insecure":false,)"
            R"("obfs":"gecko","obfs_password":"x","unusable":"不支持的混淆方式：gecko"})"},
        LinkCase{"a falling port range", "hy2://p@h:6000-5000", ""},
        LinkCase{"a port list with a port out of range", "hy2://p@h:443,70000", ""},
        LinkCase{"hysteria (v1) published example",
                 "hysteria://host:1234?protocol=udp&auth=123456&peer=sni.domain&insecure=1&upmbps=100&downmbps=100"
                 "&alpn=hysteria&obfs=xplus&obfsParam=123456#remarks",
                 R"({"type":"hysteria","password":"123456","server":"host","port":1234,"name":"remarks",)"
                 R"("sni":"sni.domain","insecure":true,"alpn":"hysteria","obfs_password":"123456","up_mbps":100,)"
                 R"("down_mbps":100})"},
        LinkCase{"hysteria (v1) has no port lists", "hysteria://h:1,2", ""},
        LinkCase{"hy is a name of hysteria (v1)", "hy://h:8443?auth=a&peer=p.example",
                 R"({"type":"hysteria","password":"a","server":"h","port":8443,"name":"hy-h","sni":"p.example",)"
                 R"("insecure":false})"},
        LinkCase{"hy2 takes peer as the server name when sni is absent", "hy2://pw@h:443?peer=p.example",
                 R"({"type":"hysteria2","password":"pw","server":"h","port":443,"name":"hy2-h","sni":"p.example",)"
                 R"("insecure":false})"},
        LinkCase{"hysteria2: sni wins over peer", "hysteria2://pw@h:443?peer=p.example&sni=s.example",
                 R"({"type":"hysteria2","password":"pw","server":"h","port":443,"name":"hysteria2-h",)"
                 R"("sni":"s.example","insecure":false})"}));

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
            "https speaks TLS, on 443 by default", "https://u@h.example",
            R"({"type":"http","username":"u","password":"","server":"h.example","port":443,"name":"http-h.example",)"
            R"("tls":true})"},
        LinkCase{
            "http stays plain on 8080", "http://h.example",
            R"({"type":"http","username":"","password":"","server":"h.example","port":8080,"name":"http-h.example"})"},
        LinkCase{"socks4", "socks4://h:9",
                 R"({"type":"socks","username":"","password":"","server":"h","port":9,"name":"socks-h"})"},
        LinkCase{"bad port", "http://h:-1", ""},
        LinkCase{"socks user information as base64 of user:pass", "socks://" + b64("user:pa:ss") + "@h:1080#S",
                 R"({"type":"socks","username":"user","password":"pa:ss","server":"h","port":1080,"name":"S"})"},
        LinkCase{"socks5 base64 with percent-encoded padding", "socks5://dTpwMQ%3D%3D@h:1",
                 R"({"type":"socks","username":"u","password":"p1","server":"h","port":1,"name":"socks-h"})"},
        LinkCase{"a name that is base64 of no 'user:pass' stays the name", "socks5://user@h:1",
                 R"({"type":"socks","username":"user","password":"","server":"h","port":1,"name":"socks-h"})"},
        LinkCase{"base64 of text without ':' stays the name", "socks5://" + b64("alice") + "@h:1",
                 R"({"type":"socks","username":")" + b64("alice") +
                     R"(","password":"","server":"h","port":1,"name":"socks-h"})"},
        LinkCase{"http user names are never decoded", "http://dXNlcjpwYXNz@h:1",
                 R"({"type":"http","username":"dXNlcjpwYXNz","password":"","server":"h","port":1,"name":"http-h"})"}));

// The whole-base64 form some mobile clients export: BASE64 of "method:uuid@host:port", the rest in
// the query.
INSTANTIATE_TEST_SUITE_P(
    Base64Form, ShareLink,
    ::testing::Values(
        LinkCase{"vless over WebSocket with TLS, Host from obfsParam, peer as the server name",
                 "vless://" + b64("auto:uuid-1@V.example:443") +
                     "?remarks=My%20Node&tls=1&obfs=websocket&path=%2Fws&obfsParam=cdn.example&peer=sni.example",
                 R"({"type":"vless","uuid":"uuid-1","server":"v.example","port":443,"name":"My Node","tls":true,)"
                 R"("reality":false,"sni":"sni.example","flow":"","transport":"ws","path":"/ws",)"
                 R"("host_header":"cdn.example"})"},
        LinkCase{"vless xtls=2 is Vision over TLS", "vless://" + b64("none:u@h:443") + "?xtls=2&sni=s",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"s","flow":"xtls-rprx-vision","transport":"tcp","path":"","host_header":""})"},
        LinkCase{"vless xtls=1 names a flow the core no longer has", "vless://" + b64("none:u@h:443") + "?xtls=1",
                 R"({"type":"vless","uuid":"u","server":"h","port":443,"name":"vless-h","tls":true,"reality":false,)"
                 R"("sni":"","flow":"xtls-rprx-direct","transport":"tcp","path":"","host_header":"",)"
                 R"("unusable":"不支持的流控：xtls-rprx-direct"})"},
        LinkCase{"vmess over gRPC: method is the cipher, alterId read",
                 "vmess://" + b64("chacha20-poly1305:uuid-2@m.example:8443") +
                     "?remarks=M&obfs=grpc&path=svc&alterId=2&tls=1&sni=s.example",
                 R"({"type":"vmess","name":"M","server":"m.example","port":8443,"uuid":"uuid-2","alterId":2,)"
                 R"("tls":true,"sni":"s.example","transport":"grpc","path":"svc","host_header":"",)"
                 R"("security":"chacha20-poly1305"})"},
        LinkCase{
            "vmess obfsParam as a JSON object of headers; obfs none is TCP; name from the fragment",
            "vmess://" + b64("auto:u@[2001:db8::1]:80") + "?obfs=none&obfsParam=%7B%22Host%22%3A%22cdn.example%22%7D#F",
            R"({"type":"vmess","name":"F","server":"2001:db8::1","port":80,"uuid":"u","alterId":0,"tls":false,)"
            R"("sni":"","transport":"tcp","path":"","host_header":"cdn.example","security":"auto"})"},
        LinkCase{"vmess alterId that is no number", "vmess://" + b64("auto:u@h:80") + "?alterId=x", ""},
        LinkCase{"vless base64 without a port gives port 0 as other vless links",
                 "vless://" + b64("auto:u@h") + "?obfs=h2",
                 R"({"type":"vless","uuid":"u","server":"h","port":0,"name":"vless-h","tls":false,"reality":false,)"
                 R"("sni":"","flow":"","transport":"h2","path":"","host_header":""})"},
        LinkCase{"a plain vless host that happens to be base64 stays the host", "vless://u@abcd:443",
                 R"({"type":"vless","uuid":"u","server":"abcd","port":443,"name":"vless-abcd","tls":false,)"
                 R"("reality":false,"sni":"","flow":"","transport":"tcp","path":"","host_header":""})"}));

INSTANTIATE_TEST_SUITE_P(Unsupported, ShareLink,
                         ::testing::Values(LinkCase{"shadowtls", "shadowtls://p@h:1", ""},
                                           LinkCase{"snell", "snell://p@h:1", ""},
                                           LinkCase{"no scheme separator", "just some text", ""},
                                           LinkCase{"blank", "  \t ", ""}, LinkCase{"empty scheme", "://h", ""}));

INSTANTIATE_TEST_SUITE_P(
    Tuic, ShareLink,
    ::testing::Values(
        LinkCase{"all parameters",
                 "tuic://uuid-1:p%40ss@t.example:443?congestion_control=bbr&alpn=h3&sni=s.example&udp_relay_mode=native"
                 "&allow_insecure=1#TUIC",
                 R"({"type":"tuic","name":"TUIC","server":"t.example","port":443,"uuid":"uuid-1","password":"p@ss",)"
                 R"("tls":true,"sni":"s.example","insecure":true,"alpn":"h3","congestion_control":"bbr",)"
                 R"("udp_relay_mode":"native"})"},
        LinkCase{
            "no port: 443", "TUIC://u:p@[2001:db8::3]",
            R"({"type":"tuic","name":"tuic-2001:db8::3","server":"2001:db8::3","port":443,"uuid":"u","password":"p",)"
            R"("tls":true,"sni":"","insecure":false})"},
        LinkCase{"port out of range", "tuic://u:p@h:99999", ""}));

INSTANTIATE_TEST_SUITE_P(
    AnyTls, ShareLink,
    ::testing::Values(LinkCase{"password, sni, insecure",
                               "anytls://pass%23word@a.example:8443/?sni=s.example&insecure=1#A",
                               R"({"type":"anytls","name":"A","server":"a.example","port":8443,"password":"pass#word",)"
                               R"("tls":true,"sni":"s.example","insecure":true})"},
                      LinkCase{"no port: 443; no sni: the server name", "anytls://p@a.example",
                               R"({"type":"anytls","name":"anytls-a.example","server":"a.example","port":443,)"
                               R"("password":"p","tls":true,"sni":"a.example","insecure":false})"}));

INSTANTIATE_TEST_SUITE_P(
    WireGuard, ShareLink,
    ::testing::Values(
        LinkCase{
            "key in the user information, addresses, reserved, mtu, pre-shared key",
            "wireguard://cHJpdmF0ZQ%3D%3D@wg.example:51820?publickey=cHVibGlj&address=10.0.0.2%2F32%2Cfd00%3A%3A2%2F128"
            "&reserved=1%2C2%2C3&mtu=1280&presharedkey=cHNr#WG",
            R"({"type":"wireguard","name":"WG","server":"wg.example","port":51820,"private_key":"cHJpdmF0ZQ==",)"
            R"("reality_pbk":"cHVibGlj","sni":"10.0.0.2/32","wg_local":["10.0.0.2/32","fd00::2/128"],)"
            R"("pre_shared_key":"cHNr","reserved":[1,2,3],"mtu":1280})"},
        LinkCase{
            "wg:// with keys as parameters", "wg://h:1?privateKey=k&publicKey=p&ip=10.0.0.2",
            R"({"type":"wireguard","name":"wireguard-h","server":"h","port":1,"private_key":"k","reality_pbk":"p",)"
            R"("sni":"10.0.0.2","wg_local":["10.0.0.2"]})"},
        LinkCase{"reserved beyond a byte", "wg://k@h:1?reserved=1,300", ""}));

INSTANTIATE_TEST_SUITE_P(
    Ssh, ShareLink,
    ::testing::Values(LinkCase{"user, password, port", "ssh://admin:s3cret@ssh.example:2222#SSH",
                               R"({"type":"ssh","name":"SSH","server":"ssh.example","port":2222,"username":"admin",)"
                               R"("password":"s3cret"})"},
                      LinkCase{"defaults: root on 22", "ssh://ssh.example",
                               R"({"type":"ssh","name":"ssh-ssh.example","server":"ssh.example","port":22,)"
                               R"("username":"root","password":""})"}));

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
