// Translation of single nodes: one row per type and per interesting field combination, compared
// as JSON text so that key order counts.
#include <gtest/gtest.h>

#include <string>

#include "engine/config_error.h"
#include "engine/outbound.h"
#include "nodes/share_links.h"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

struct Row {
  const char* what;
  const char* node;
  const char* expected;  // the outbound for tag "p-1"
};

const Row kOutbounds[] = {
    {"shadowsocks without method takes aes-256-gcm; port as text",
     R"({"type":"shadowsocks","server":"s.example","port":"8388","password":"pw"})",
     R"({"type":"shadowsocks","tag":"p-1","server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"pw"})"},
    {"shadowsocks with an empty method keeps it empty; no password gives empty text",
     R"({"type":"shadowsocks","server":"s","port":1,"method":""})",
     R"({"type":"shadowsocks","tag":"p-1","server":"s","server_port":1,"method":"","password":""})"},
    {"vmess tls with empty sni, ws without path or host, alterId 0",
     R"({"type":"vmess","server":"v.example","port":443,"uuid":"u","alterId":0,"tls":true,"sni":"",
         "transport":"ws","path":"","host_header":""})",
     R"({"type":"vmess","tag":"p-1","server":"v.example","server_port":443,"uuid":"u","security":"auto",
         "tls":{"enabled":true,"server_name":"v.example","insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/"}})"},
    {"vmess alterId as text, h2 without host, no tls",
     R"({"type":"vmess","server":"v","port":80,"uuid":"u","alterId":"64","tls":false,"transport":"h2"})",
     R"({"type":"vmess","tag":"p-1","server":"v","server_port":80,"uuid":"u","security":"auto","alter_id":64,
         "transport":{"type":"http","host":[],"path":"/"}})"},
    {"vmess ws with host header and path, sni wins, insecure",
     R"({"type":"vmess","server":"v","port":443,"uuid":"u","tls":true,"sni":"cdn.example","insecure":true,
         "transport":"ws","path":"/ray","host_header":"h.example"})",
     R"({"type":"vmess","tag":"p-1","server":"v","server_port":443,"uuid":"u","security":"auto",
         "tls":{"enabled":true,"server_name":"cdn.example","insecure":true,"utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/ray","headers":{"Host":"h.example"}}})"},
    {"vless reality without tls flag and without short id, with flow",
     R"({"type":"vless","server":"r.example","port":443,"uuid":"u","flow":"xtls-rprx-vision","tls":false,
         "reality":true,"reality_pbk":"PBK","reality_sid":"","sni":"www.example.com","transport":"tcp"})",
     R"({"type":"vless","tag":"p-1","server":"r.example","server_port":443,"uuid":"u","flow":"xtls-rprx-vision",
         "tls":{"enabled":true,"server_name":"www.example.com","insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"PBK"}}})"},
    {"vless reality with short id; grpc service name from path",
     R"({"type":"vless","server":"r","port":8443,"uuid":"u","flow":"","reality":true,"reality_pbk":"K","reality_sid":"ab",
         "transport":"grpc","path":"svc"})",
     R"({"type":"vless","tag":"p-1","server":"r","server_port":8443,"uuid":"u",
         "tls":{"enabled":true,"server_name":"r","insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"},
                "reality":{"enabled":true,"public_key":"K","short_id":"ab"}},
         "transport":{"type":"grpc","service_name":"svc"}})"},
    {"vless with an unknown transport word is plain TCP; quic gives a bare block",
     R"({"type":"vless","server":"x","port":1,"uuid":"u","transport":"xhttp"})",
     R"({"type":"vless","tag":"p-1","server":"x","server_port":1,"uuid":"u"})"},
    {"vless quic", R"({"type":"vless","server":"x","port":1,"uuid":"u","transport":"quic"})",
     R"({"type":"vless","tag":"p-1","server":"x","server_port":1,"uuid":"u","transport":{"type":"quic"}})"},
    {"trojan without tls and an empty sni: fallback TLS with empty server name",
     R"({"type":"trojan","server":"t.example","port":443,"password":"pw","tls":false,"sni":"","transport":"tcp"})",
     R"({"type":"trojan","tag":"p-1","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":""}})"},
    {"trojan without tls and without the sni field: fallback takes the server",
     R"({"type":"trojan","server":"t.example","port":443,"password":"pw","tls":false})",
     R"({"type":"trojan","tag":"p-1","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t.example"}})"},
    {"trojan with tls and an empty sni: the shared block, sni-or-server; ws transport",
     R"({"type":"trojan","server":"t.example","port":443,"password":"pw","tls":true,"sni":"","transport":"ws","path":"/t"})",
     R"({"type":"trojan","tag":"p-1","server":"t.example","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t.example","insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/t"}})"},
    {"hysteria2 with bandwidth, obfuscation and insecure",
     R"({"type":"hysteria2","server":"h","port":443,"password":"pw","sni":"","insecure":true,"up_mbps":50,
         "down_mbps":"200","obfs_password":"ob"})",
     R"({"type":"hysteria2","tag":"p-1","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"h","insecure":true},"up_mbps":50,"down_mbps":200,
         "obfs":{"type":"salamander","password":"ob"}})"},
    {"hysteria2 without bandwidth or obfuscation",
     R"({"type":"hysteria2","server":"h","port":443,"password":"pw","sni":"s","up_mbps":0,"obfs_password":""})",
     R"({"type":"hysteria2","tag":"p-1","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"s","insecure":false}})"},
    {"hysteria (v1) names its password auth_str and takes obfs as text",
     R"({"type":"hysteria","server":"h","port":443,"password":"pw","up_mbps":10,"down_mbps":50,"obfs_password":"ob"})",
     R"({"type":"hysteria","tag":"p-1","server":"h","server_port":443,"auth_str":"pw",
         "tls":{"enabled":true,"server_name":"h","insecure":false},"up_mbps":10,"down_mbps":50,"obfs":"ob"})"},
    {"tuic without uuid uses the password",
     R"({"type":"tuic","server":"q","port":443,"uuid":"","password":"pw","sni":"sn"})",
     R"({"type":"tuic","tag":"p-1","server":"q","server_port":443,"uuid":"pw","password":"pw",
         "tls":{"enabled":true,"server_name":"sn","insecure":false}})"},
    {"wireguard in the old outbound form",
     R"({"type":"wireguard","server":"w","port":51820,"private_key":"","password":"PK","reality_pbk":"PUB","sni":"10.0.0.2/32"})",
     R"({"type":"wireguard","tag":"p-1","server":"w","server_port":51820,"private_key":"PK","peer_public_key":"PUB",
         "address":["10.0.0.2/32"]})"},
    {"ssh user falls back from uuid to username to root", R"({"type":"ssh","server":"s","port":22,"password":"pw"})",
     R"({"type":"ssh","tag":"p-1","server":"s","server_port":22,"user":"root","password":"pw"})"},
    {"ssh user from username", R"({"type":"ssh","server":"s","port":22,"username":"alice","password":"pw"})",
     R"({"type":"ssh","tag":"p-1","server":"s","server_port":22,"user":"alice","password":"pw"})"},
    {"anytls", R"({"type":"anytls","server":"a","port":443,"password":"pw","insecure":1})",
     R"({"type":"anytls","tag":"p-1","server":"a","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"a","insecure":true}})"},
    {"shadowtls: numeric version 3, TLS without insecure",
     R"({"type":"shadowtls","server":"st","port":443,"password":"pw","sni":"www.example.com","insecure":true})",
     R"({"type":"shadowtls","tag":"p-1","server":"st","server_port":443,"password":"pw","version":3,
         "tls":{"enabled":true,"server_name":"www.example.com"}})"},
    {"socks with credentials", R"({"type":"socks","server":"127.0.0.1","port":1080,"username":"u","password":"p"})",
     R"({"type":"socks","tag":"p-1","server":"127.0.0.1","server_port":1080,"version":"5","username":"u","password":"p"})"},
    {"socks without user name drops the password too",
     R"({"type":"socks","server":"127.0.0.1","port":1080,"username":"","password":"p"})",
     R"({"type":"socks","tag":"p-1","server":"127.0.0.1","server_port":1080,"version":"5"})"},
    {"http without user name has only the common keys", R"({"type":"http","server":"p","port":8080,"password":"p"})",
     R"({"type":"http","tag":"p-1","server":"p","server_port":8080})"},
    {"unknown type; absent server and port", R"({"type":"naive","password":"pw"})",
     R"({"type":"naive","tag":"p-1","server":"","server_port":0})"},
    {"empty port text gives 0; a numeric password becomes text",
     R"({"type":"trojan","server":"t","port":"","password":123456,"tls":true,"sni":"s"})",
     R"({"type":"trojan","tag":"p-1","server":"t","server_port":0,"password":"123456",
         "tls":{"enabled":true,"server_name":"s","insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"}}})"},

    // Fields carried from share links and documents beyond the original record.
    {"vmess cipher, ALPN list from text, uTLS fingerprint, ws early data asked for in the path",
     R"({"type":"vmess","server":"v","port":443,"uuid":"u","security":"AES-128-GCM","tls":true,"alpn":"h2, http/1.1",
         "fingerprint":"Firefox","transport":"ws","path":"/ws?ed=2048","host_header":"cdn.example"})",
     R"({"type":"vmess","tag":"p-1","server":"v","server_port":443,"uuid":"u","security":"aes-128-gcm",
         "tls":{"enabled":true,"server_name":"v","insecure":false,"alpn":["h2","http/1.1"],"utls":{"enabled":true,"fingerprint":"firefox"}},
         "transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example"},"max_early_data":2048,
                      "early_data_header_name":"Sec-WebSocket-Protocol"}})"},
    {"vless ws early data from its fields; other query parameters of the path stay; unknown fingerprint is chrome",
     R"({"type":"vless","server":"x","port":443,"uuid":"u","tls":true,"fingerprint":"chrome_psk","alpn":["h2"],
         "transport":"ws","path":"/a?ed=999&k=v","max_early_data":"4096","early_data_header_name":"Sec-WebSocket-Protocol"})",
     R"({"type":"vless","tag":"p-1","server":"x","server_port":443,"uuid":"u",
         "tls":{"enabled":true,"server_name":"x","insecure":false,"alpn":["h2"],"utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/a?k=v","max_early_data":4096,"early_data_header_name":"Sec-WebSocket-Protocol"}})"},
    {"ws early data without a header name goes in the path (the core's default)",
     R"({"type":"vless","server":"x","port":80,"uuid":"u","transport":"ws","path":"/p","max_early_data":2048})",
     R"({"type":"vless","tag":"p-1","server":"x","server_port":80,"uuid":"u",
         "transport":{"type":"ws","path":"/p","max_early_data":2048}})"},
    {"vless httpupgrade with host and path",
     R"({"type":"vless","server":"x","port":80,"uuid":"u","transport":"httpupgrade","path":"/up","host_header":"h.example"})",
     R"({"type":"vless","tag":"p-1","server":"x","server_port":80,"uuid":"u",
         "transport":{"type":"httpupgrade","host":"h.example","path":"/up"}})"},
    {"vmess http transport with a list of hosts",
     R"({"type":"vmess","server":"v","port":80,"uuid":"u","transport":"http","path":"","host_header":"a.example,b.example"})",
     R"({"type":"vmess","tag":"p-1","server":"v","server_port":80,"uuid":"u","security":"auto",
         "transport":{"type":"http","host":["a.example","b.example"],"path":"/"}})"},
    {"trojan ws with its host, insecure",
     R"({"type":"trojan","server":"t","port":443,"password":"pw","tls":true,"sni":"s","insecure":true,
         "transport":"ws","path":"/t","host_header":"h.example"})",
     R"({"type":"trojan","tag":"p-1","server":"t","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"s","insecure":true,"utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"ws","path":"/t","headers":{"Host":"h.example"}}})"},
    {"trojan grpc service name",
     R"({"type":"trojan","server":"t","port":443,"password":"pw","tls":true,"transport":"grpc","path":"TunService"})",
     R"({"type":"trojan","tag":"p-1","server":"t","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"t","insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"}},
         "transport":{"type":"grpc","service_name":"TunService"}})"},
    {"hysteria2 salamander, port hopping as the core writes it, interval, ALPN",
     R"({"type":"hysteria2","server":"h","port":443,"password":"pw","obfs":"salamander","obfs_password":"ob",
         "server_ports":["443:443","5000:6000"],"hop_interval":"30s","alpn":"h3"})",
     R"({"type":"hysteria2","tag":"p-1","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"h","insecure":false,"alpn":["h3"]},
         "obfs":{"type":"salamander","password":"ob"},"server_ports":["443:443","5000:6000"],"hop_interval":"30s"})"},
    {"hysteria2 ports as text: ranges with '-', unreadable pieces left out; interval in plain seconds",
     R"({"type":"hysteria2","server":"h","port":443,"password":"pw","server_ports":"443, 5000-6000,x,7000-6000,70000",
         "hop_interval":30})",
     R"({"type":"hysteria2","tag":"p-1","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"h","insecure":false},"server_ports":["443:443","5000:6000"],"hop_interval":"30s"})"},
    {"hysteria2: an interval the core cannot read is left out; no ports, no interval",
     R"({"type":"hysteria2","server":"h","port":443,"password":"pw","server_ports":"20000:30000","hop_interval":"soon"})",
     R"({"type":"hysteria2","tag":"p-1","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"h","insecure":false},"server_ports":["20000:30000"]})"},
    {"hysteria2: an interval without ports is not written",
     R"({"type":"hysteria2","server":"h","port":443,"password":"pw","hop_interval":"30s"})",
     R"({"type":"hysteria2","tag":"p-1","server":"h","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"h","insecure":false}})"},
    {"shadowsocks simple-obfs goes by obfs-local",
     R"({"type":"shadowsocks","server":"s","port":8388,"method":"aes-128-gcm","password":"pw","plugin":"simple-obfs",
         "plugin_opts":"obfs=http;obfs-host=a.example"})",
     R"({"type":"shadowsocks","tag":"p-1","server":"s","server_port":8388,"method":"aes-128-gcm","password":"pw",
         "plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=a.example"})"},
    {"shadowsocks v2ray-plugin",
     R"({"type":"shadowsocks","server":"s","port":443,"method":"none","password":"","plugin":"v2ray-plugin",
         "plugin_opts":"mode=websocket;host=a.example;path=/ws;tls"})",
     R"({"type":"shadowsocks","tag":"p-1","server":"s","server_port":443,"method":"none","password":"",
         "plugin":"v2ray-plugin","plugin_opts":"mode=websocket;host=a.example;path=/ws;tls"})"},
    {"tuic congestion control, relay mode and ALPN",
     R"({"type":"tuic","server":"q","port":443,"uuid":"u","password":"pw","congestion_control":"BBR",
         "udp_relay_mode":"quic","alpn":"h3","insecure":true})",
     R"({"type":"tuic","tag":"p-1","server":"q","server_port":443,"uuid":"u","password":"pw","congestion_control":"bbr",
         "udp_relay_mode":"quic","tls":{"enabled":true,"server_name":"q","insecure":true,"alpn":["h3"]}})"},
    {"anytls with ALPN",
     R"({"type":"anytls","server":"a","port":443,"password":"pw","sni":"s","alpn":["h2","http/1.1"]})",
     R"({"type":"anytls","tag":"p-1","server":"a","server_port":443,"password":"pw",
         "tls":{"enabled":true,"server_name":"s","insecure":false,"alpn":["h2","http/1.1"]}})"},
};

TEST(NodeToOutbound, TranslatesEachTypeInKeyOrder) {
  for (const Row& row : kOutbounds) {
    SCOPED_TRACE(std::string(row.what) + "\nnode: " + row.node);
    const json node = json::parse(row.node);
    const json before = node;
    const json out = node_to_outbound(node, "p-1");
    EXPECT_EQ(out.dump(), json::parse(row.expected).dump());
    EXPECT_EQ(node, before);
  }
}

const Row kEndpoints[] = {
    {"interface address from sni, stored allowed addresses, peer key",
     R"({"type":"wireguard","server":"162.159.192.1","port":2408,"private_key":"PRIV","reality_pbk":"PUB",
         "sni":"172.16.0.2/32","wg_allowed":["0.0.0.0/0"],"wg_local":["10.9.9.9/32"]})",
     R"({"type":"wireguard","tag":"p-1","address":["172.16.0.2/32"],"private_key":"PRIV",
         "peers":[{"address":"162.159.192.1","port":2408,"public_key":"PUB","allowed_ips":["0.0.0.0/0"]}]})"},
    {"key from password, address from stored local addresses (one text), every address allowed",
     R"({"type":"wireguard","server":"w.example","port":"51820","password":"PK","wg_local":"10.0.0.2/32","wg_allowed":[]})",
     R"({"type":"wireguard","tag":"p-1","address":["10.0.0.2/32"],"private_key":"PK",
         "peers":[{"address":"w.example","port":51820,"allowed_ips":["0.0.0.0/0","::/0"]}]})"},
    {"stored lists of two, allowed addresses as one text",
     R"({"type":"wireguard","server":"w","port":1,"private_key":"K","wg_local":["10.0.0.2/32","fd00::2/128"],
         "wg_allowed":"10.0.0.0/8"})",
     R"({"type":"wireguard","tag":"p-1","address":["10.0.0.2/32","fd00::2/128"],"private_key":"K",
         "peers":[{"address":"w","port":1,"allowed_ips":["10.0.0.0/8"]}]})"},
    {"MTU, pre-shared key and reserved bytes",
     R"({"type":"wireguard","server":"w","port":1,"private_key":"K","reality_pbk":"PUB","pre_shared_key":"PSK",
         "reserved":[1,2,3],"mtu":1280,"wg_local":["10.0.0.2/32"]})",
     R"({"type":"wireguard","tag":"p-1","mtu":1280,"address":["10.0.0.2/32"],"private_key":"K",
         "peers":[{"address":"w","port":1,"public_key":"PUB","pre_shared_key":"PSK","allowed_ips":["0.0.0.0/0","::/0"],
                   "reserved":[1,2,3]}]})"},
    {"reserved bytes of another shape and an MTU out of range are left out",
     R"({"type":"wireguard","server":"w","port":1,"private_key":"K","reserved":[1,2,300],"mtu":70000})",
     R"({"type":"wireguard","tag":"p-1","private_key":"K",
         "peers":[{"address":"w","port":1,"allowed_ips":["0.0.0.0/0","::/0"]}]})"},
    {"nothing but a server: no address, empty key", R"({"type":"wireguard","server":"w","port":1})",
     R"({"type":"wireguard","tag":"p-1","private_key":"",
         "peers":[{"address":"w","port":1,"allowed_ips":["0.0.0.0/0","::/0"]}]})"},
};

TEST(NodeToEndpoint, MapsWireGuardNodes) {
  for (const Row& row : kEndpoints) {
    SCOPED_TRACE(std::string(row.what) + "\nnode: " + row.node);
    const json node = json::parse(row.node);
    EXPECT_TRUE(is_endpoint_node(node));
    EXPECT_EQ(node_to_endpoint(node, "p-1").dump(), json::parse(row.expected).dump());
  }
  EXPECT_FALSE(is_endpoint_node(json::parse(R"({"type":"vless"})")));
}

TEST(UnusableReason, NodesTheCoreCannotCarryAsMeant) {
  const struct {
    const char* node;
    const char* reason;
  } rows[] = {
      {R"({"type":"vless","transport":"xhttp","unusable":"不支持的传输方式：xhttp"})", "不支持的传输方式：xhttp"},
      {R"({"type":"vmess","transport":"kcp"})", "不支持的传输方式：kcp"},
      {R"({"type":"trojan","transport":"splithttp"})", "不支持的传输方式：splithttp"},
      {R"({"type":"shadowsocks","plugin":"kcptun","plugin_opts":"x"})", "不支持的插件：kcptun"},
      {R"({"type":"http","unusable":""})", ""},
      {R"({"type":"vmess","transport":""})", ""},
      {R"({"type":"vless"})", ""},
      {R"({"type":"vless","transport":"httpupgrade"})", ""},
      {R"({"type":"hysteria2","transport":"whatever"})", ""},  // no transport block: the word means nothing
      {R"({"type":"shadowsocks","plugin":"obfs"})", ""},
      {R"({"type":"shadowsocks","plugin":"v2ray-plugin"})", ""},
      {R"({"type":"shadowsocks","plugin":""})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.node);
    EXPECT_EQ(unusable_reason(json::parse(row.node)), row.reason);
  }
}

// Link forms that other clients export: the outbound the configuration writes for the node each
// gives, or the reason it is left out.
TEST(NodeToOutbound, ImportedLinkFormsReachTheCoreAsMeant) {
  const struct {
    const char* what;
    const char* link;
    const char* expected;  // the outbound for tag "p-1", or the unusable reason
  } rows[] = {
      {"whole-base64 vless over WebSocket",
       "vless://YXV0bzp1dWlkLTFAdi5leGFtcGxlOjQ0Mw==?remarks=N&tls=1&obfs=websocket&path=%2Fws"
       "&obfsParam=cdn.example&peer=sni.example",
       R"({"type":"vless","tag":"p-1","server":"v.example","server_port":443,"uuid":"uuid-1",)"
       R"("tls":{"enabled":true,"server_name":"sni.example","insecure":false,)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},)"
       R"("transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example"}}})"},
      {"whole-base64 vmess over gRPC keeps its cipher",
       "vmess://Y2hhY2hhMjAtcG9seTEzMDU6dUBtLmV4YW1wbGU6ODQ0Mw==?obfs=grpc&path=svc&alterId=2",
       R"({"type":"vmess","tag":"p-1","server":"m.example","server_port":8443,"uuid":"u",)"
       R"("security":"chacha20-poly1305","alter_id":2,"transport":{"type":"grpc","service_name":"svc"}})"},
      {"trojan's short WebSocket form", "trojan://p@t.example:443?ws=1&wspath=%2Fw&peer=s.example",
       R"({"type":"trojan","tag":"p-1","server":"t.example","server_port":443,"password":"p",)"
       R"("tls":{"enabled":true,"server_name":"s.example","insecure":false,)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws","path":"/w"}})"},
      {"hy2 with peer", "hy2://pw@h.example:443?peer=p.example",
       R"({"type":"hysteria2","tag":"p-1","server":"h.example","server_port":443,"password":"pw",)"
       R"("tls":{"enabled":true,"server_name":"p.example","insecure":false}})"},
      {"hy is Hysteria (v1)", "hy://h.example:443?auth=a",
       R"({"type":"hysteria","tag":"p-1","server":"h.example","server_port":443,"auth_str":"a",)"
       R"("tls":{"enabled":true,"server_name":"h.example","insecure":false}})"},
      {"socks with base64 user information", "socks://dXNlcjpwYXNz@s.example:1080",
       R"({"type":"socks","tag":"p-1","server":"s.example","server_port":1080,"version":"5","username":"user",)"
       R"("password":"pass"})"},
      {"Shadowsocks behind ShadowTLS is left out",
       "ss://YWVzLTEyOC1nY206dGVzdA@h:443?shadow-tls=eyJob3N0IjoiYS5leGFtcGxlIiwicGFzc3dvcmQiOiJwIn0=",
       "不支持的插件：shadow-tls"},
      {"a Vision-less XTLS flow is left out", "vless://bm9uZTp1QGg6NDQz?xtls=1", "不支持的流控：xtls-rprx-direct"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.what) + "\nlink: " + row.link);
    const std::optional<json> node = parse_share_link(row.link);
    ASSERT_TRUE(node.has_value());
    const std::string reason = unusable_reason(*node);
    if (row.expected[0] != '{') {
      EXPECT_EQ(reason, row.expected);
      continue;
    }
    EXPECT_EQ(reason, "");
    EXPECT_EQ(node_to_outbound(*node, "p-1").dump(), json::parse(row.expected).dump());
  }
  // A stored node that names ShadowTLS as its plugin is left out even without the reason stored.
  EXPECT_EQ(unusable_reason(json::parse(R"({"type":"shadowsocks","plugin":"shadow-tls"})")),
            "不支持的插件：shadow-tls");
}

TEST(NodeToOutbound, FieldsThatAreNotWholeNumbersFailWithoutShowingSecrets) {
  const char* nodes[] = {
      R"({"type":"vmess","name":"香港 01","server":"v","port":"44a3","password":"s3cret"})",
      R"({"type":"vmess","name":"香港 01","server":"v","port":443,"alterId":"many","password":"s3cret"})",
      R"({"type":"hysteria2","name":"香港 01","server":"h","port":443,"up_mbps":"1.5","password":"s3cret"})",
      R"({"type":"hysteria2","name":"香港 01","server":"h","port":443.5,"password":"s3cret"})",
      R"({"type":"wireguard","name":"香港 01","server":"w","port":[1],"password":"s3cret"})",
      R"({"type":"vless","name":"香港 01","server":"v","port":1,"transport":"ws","max_early_data":"2k","password":"s3cret"})",
      R"({"type":"socks","name":"香港 01","server":"s","port":18446744073709551615,"password":"s3cret"})",
  };
  for (const char* text : nodes) {
    SCOPED_TRACE(text);
    const json node = json::parse(text);
    try {
      if (is_endpoint_node(node))
        node_to_endpoint(node, "p-1");
      else
        node_to_outbound(node, "p-1");
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("香港 01"), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace orvane
