// What may leave the machine: log lines with every kind of secret masked, and the profile and the
// generated configuration with their secrets masked and the rest intact.
#include <gtest/gtest.h>

#include "common/redact.h"
#include "log/diagnostics.h"

namespace orvane {
namespace {

struct Case {
  const char* line;
  const char* secret;  // must be gone
  const char* kept;    // must stay
};

TEST(RedactLine, MasksEverySecretShapeAndKeepsTheRest) {
  const std::vector<std::string> known = {"hunter2-node-pass", "ctl-S3cr3t-xyz", "Tok3nInThePath0123456789"};
  const Case cases[] = {
      {"[INFO] 下载订阅 https://sub.example/api?token=abcDEF123&flag=clash 失败", "abcDEF123",
       "https://sub.example/api"},
      {"fetch https://user:pa55word@sub.example:8443/p#frag", "pa55word", "https://sub.example:8443/p"},
      {"link vless://0b7c4f9e-1d2a-4c3b-9e8f-123456789abc@vl.example:443?security=reality&pbk=K#HK",
       "0b7c4f9e-1d2a-4c3b-9e8f-123456789abc", "vless://vl.example:443"},
      {"link trojan://trojanpass99@tj.example:443#JP", "trojanpass99", "trojan://tj.example:443"},
      {"vmess://eyJ2IjoiMiIsImlkIjoiMGI3YzRmOWUiLCJhZGQiOiJ2bS5leGFtcGxlIn0= imported", "eyJ2IjoiMiIs", "vmess://***"},
      {"ss://YWVzLTI1Ni1nY206c3NwYXNzQHNzLmV4YW1wbGU6ODM4OA==#X", "YWVzLTI1Ni1n", "ss://***"},
      {"uuid 0B7C4F9E-1D2A-4C3B-9E8F-123456789ABC in the core log", "0B7C4F9E-1D2A", "in the core log"},
      {"outbound password=plain-pw-1 server=a.example", "plain-pw-1", "server=a.example"},
      {R"({"type":"shadowsocks","password": "json-pw-2","server":"b.example"})", "json-pw-2", "b.example"},
      {"Authorization: Bearer bearer-tok-3", "bearer-tok-3", "Authorization: Bearer ***"},
      {"secret: colon-secret-4 end", "colon-secret-4", "end"},
      {"node 香港 pass hunter2-node-pass rejected", "hunter2-node-pass", "node 香港 pass"},
      {"clash-api: restful api listening at 127.0.0.1:9090 secret=ctl-S3cr3t-xyz", "ctl-S3cr3t-xyz", "127.0.0.1:9090"},
      {"GET /link/Tok3nInThePath0123456789/clash", "Tok3nInThePath0123456789", "GET /link/"},
  };
  for (const Case& c : cases) {
    const std::string out = redact_line(c.line, known);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.line << "\n -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.line << "\n -> " << out;
  }
  // Ordinary lines pass unchanged: times, hosts with ports, node ids, passwords of nobody.
  for (const char* plain :
       {"[2026-01-02 10:11:12] [OK] 已连接（3 个节点）",
        "outbound/socks[p-5a5a5a5a5a5a]: connected to www.google.com:443", "http://127.0.0.1:2080 proxy"})
    EXPECT_EQ(redact_line(plain, known), plain);
}

// Share links and Clash lines as users paste them: keys with "/" in the user information, whole-node
// base64 links whose remark holds an "@", and the Clash spellings of secret keys.
TEST(RedactLine, ShareLinksAndClashLinesLoseTheirSecrets) {
  const Case cases[] = {
      {"导入 wireguard://cFRlWk/Yx8+Pq3Lm/Nb7Kd2Wz5Hs9Jt4Rv6Fg1=@wg.example:51820?publickey=Pub%3D&mtu=1280#WG",
       "Yx8+Pq3Lm/Nb7Kd2Wz5Hs9Jt4Rv6Fg1", "wireguard://wg.example:51820"},
      {"导入 ss://2022-blake3-aes-128-gcm:Yk/dPq8xR2u+vN5wLtZ3aQ==@ss.example:8388#SS2022", "dPq8xR2u+vN5wLtZ3aQ",
       "ss://ss.example:8388"},
      {"ss://YWVzLTI1Ni1nY206c3NQYXNzdzByZEBzcy5leGFtcGxlOjgzODg#香港@x 无法解析", "c3NQYXNzdzByZEBzcy5leGFt",
       "无法解析"},
      {"vmess://eyJhZGQiOiJ2bS5leGFtcGxlIiwiaWQiOiJ2bXBhc3MifQ#vm@x", "eyJhZGQiOiJ2bS5leGFt", "vmess://***"},
      {"- {name: WG, type: wireguard, server: wg.example, port: 51820, private-key: wgPrivK3y/AbC=, "
       "public-key: PubKeyXyz=, pre-shared-key: wgPsK/9x=}",
       "wgPrivK3y/AbC=", "public-key: PubKeyXyz="},
      {"- {name: WG, type: wireguard, private-key: wgPrivK3y/AbC=, pre-shared-key: wgPsK/9x=}",
       "wgPsK/9x=", "type: wireguard"},
      {"    auth-str: hyAuthStr9", "hyAuthStr9", "auth-str: ***"},
      {"- {name: HY2, type: hysteria2, server: hy2.example, auth: hy2AuthPw7, obfs: salamander}", "hy2AuthPw7",
       "obfs: salamander"},
      {"    obfs-password: obfsPw55", "obfsPw55", "obfs-password: ***"},
      {"  reality-opts: {public-key: PubK3y, short-id: 0a1b2c3d}", "0a1b2c3d", "public-key: PubK3y"},
  };
  for (const Case& c : cases) {
    const std::string out = redact_line(c.line);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.line << "\n -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.line << "\n -> " << out;
  }
}

TEST(Diagnostics, ProfileSecretsAreCollectedAndMasked) {
  const Json profile = Json::parse(R"({
    "proxies": [
      {"id": "a1", "name": "节点A", "type": "vless", "server": "vl.example", "port": 443,
       "uuid": "0b7c4f9e-1d2a-4c3b-9e8f-123456789abc", "reality_pbk": "PUBLICKEYabc", "short_id": "ab12cd"},
      {"id": "a2", "name": "WG", "type": "wireguard", "server": "wg.example", "port": 51820,
       "private_key": "wgPrivKey0000=", "pre_shared_key": "wgPsk1111=", "password": "pw-a2"}
    ],
    "subscriptions": [
      {"id": "s1", "name": "机场", "url": "https://sub.example/link/AbCdEfGhIjKlMnOpQr?token=tok-s1&x=1",
       "nodes": [{"id": "n1", "type": "trojan", "server": "tj.example", "port": 443, "password": "pw-n1"}],
       "_raw": "trojan://pw-n1@tj.example:443#N1"}
    ],
    "settings": {"mixed_port": 2080}
  })");
  const std::vector<std::string> secrets = diagnostics::collect_secrets(profile);
  for (const char* s : {"0b7c4f9e-1d2a-4c3b-9e8f-123456789abc", "wgPrivKey0000=", "wgPsk1111=", "pw-a2", "pw-n1",
                        "tok-s1", "AbCdEfGhIjKlMnOpQr", "ab12cd"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;

  const std::string masked = diagnostics::mask_json(profile, secrets).dump();
  for (const std::string& s : secrets) EXPECT_EQ(masked.find(s), std::string::npos) << s << " in " << masked;
  // Everything else a helper needs stays: names, servers, ports, the public key, the settings.
  for (const char* kept :
       {"节点A", "vl.example", "51820", "PUBLICKEYabc", "\"https://sub.example\"", "\"mixed_port\":2080"})
    EXPECT_NE(masked.find(kept), std::string::npos) << kept << " in " << masked;
}

// A short path token fetches every node as well as a long one: of a subscription address only
// scheme, host and port stay, in the profile and in the log lines that quote it.
TEST(Diagnostics, SubscriptionAddressKeepsOnlySchemeHostAndPort) {
  const Json profile = Json::parse(R"({"subscriptions": [
      {"id": "s1", "url": "https://sub.example:8443/s/Ab3dE9xQ"},
      {"id": "s2", "url": "https://other.example/api/v1/client/subscribe"}]})");
  const std::vector<std::string> secrets = diagnostics::collect_secrets(profile);
  const std::string masked = diagnostics::mask_json(profile, secrets).dump();
  EXPECT_NE(masked.find("\"https://sub.example:8443\""), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"https://other.example\""), std::string::npos) << masked;
  for (const char* gone : {"Ab3dE9xQ", "/s/", "subscribe"}) EXPECT_EQ(masked.find(gone), std::string::npos) << masked;

  const QString line = diagnostics::redact(
      QStringLiteral("[2026-01-02 10:11:12] [WARN] 订阅「机场」下载失败：https://sub.example:8443/s/Ab3dE9xQ 超时"),
      secrets);
  EXPECT_FALSE(line.contains(QStringLiteral("Ab3dE9xQ"))) << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral("https://sub.example:8443"))) << line.toStdString();
}

// The core's log names every site the user visited; the bundle keeps what a helper needs (rules,
// outbound tags, the node's own server, loopback addresses, ports, file paths) and hides the rest.
TEST(Diagnostics, CoreLogLinesLoseTheirDestinations) {
  const std::vector<std::string> servers = {"node1.example"};
  const Case cases[] = {
      {"INFO[0012] [3427395845 0ms] inbound/mixed[mixed-in]: inbound connection to www.youtube.com:443", "youtube",
       "inbound/mixed[mixed-in]: inbound connection to ***:443"},
      {"INFO[0012] [3427395845 2ms] outbound/vless[香港 01]: outbound connection to 142.250.72.14:443", "142.250",
       "outbound/vless[香港 01]: outbound connection to ***:443"},
      {"ERROR[0015] [99 5.0s] connection: open connection to chat.example.org:443 using outbound/vless[香港 01]: "
       "dial tcp node1.example:443: i/o timeout",
       "chat.example.org", "using outbound/vless[香港 01]: dial tcp node1.example:443"},
      {"+0800 2026-03-07 12:00:00 INFO [77 0ms] inbound/mixed[mixed-in]: inbound connection to "
       "[2607:f8b0:4005:80a::200e]:443",
       "2607:f8b0", "12:00:00 INFO [77 0ms] inbound/mixed[mixed-in]: inbound connection to [***]:443"},
      {"DEBUG[0013] dns: exchanged www.youtube.com. IN A 300", "youtube", "dns: exchanged ***"},
      {"DEBUG[0013] [5 0ms] router: sniffed protocol: tls, domain: mail.example.net", "mail.example",
       "sniffed protocol: tls, domain: ***"},
      {"INFO[0013] [5 0ms] router: match[2] rule_set=geosite-google => route(proxy) to 8.8.8.8:53", "8.8.8.8",
       "router: match[2] rule_set=geosite-google => route(proxy)"},
  };
  for (const Case& c : cases) {
    const std::string out = diagnostics::mask_hosts(c.line, servers);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.line << "\n -> " << out;
    EXPECT_NE(out.find(c.kept), std::string::npos) << c.line << "\n -> " << out;
  }
  for (const char* plain :
       {"INFO[0000] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080",
        "INFO[0001] [3 0ms] inbound/mixed[mixed-in]: inbound connection from [::1]:51234",
        "[2026-01-02 10:11:12] sing-box 启动，配置 /home/u/.local/share/OrvaneProxy/run-config.json",
        "INFO[0000] sing-box started (0.123s)"})
    EXPECT_EQ(diagnostics::mask_hosts(plain, servers), plain);
}

}  // namespace
}  // namespace orvane
