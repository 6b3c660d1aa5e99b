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
       {"节点A", "vl.example", "51820", "PUBLICKEYabc", "https://sub.example/link/***", "\"mixed_port\":2080"})
    EXPECT_NE(masked.find(kept), std::string::npos) << kept << " in " << masked;
}

}  // namespace
}  // namespace orvane
