// The core configuration: golden files for small profiles, the written file, and finding the
// node behind an error text of the core's check.
//
// Golden files: tests/engine/golden/{case}.json hold the exact bytes of run-config.json (CR LF
// line ends) with the resource folder written as "{RES}". After an intended change, regenerate
// them with
//     ORVANE_UPDATE_GOLDEN=1 ctest --test-dir build/dev -R ConfigGolden
// and review the diff before committing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/config_error.h"
#include "engine/core_config.h"
#include "support/test_support.h"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;
using test::TempDir;

const char* const kSecret = "0123456789abcdef0123456789abcdef";
const std::vector<std::string> kAllRuleSets = {"geosite-category-ads-all", "geosite-cn",      "geoip-cn",
                                               "geosite-netflix",          "geosite-youtube", "geosite-disney"};
const char* const kDefaultSettings =
    R"({"mixed_port":2080,"api_port":9090,"theme":"light","sys_proxy":true,"tun_mode":false,
        "latency_url":"https://www.gstatic.com/generate_204","auto_connect":false,"log_keep_days":7})";

// A resource folder whose assets/rules holds the named (empty) rule-set files.
void make_rule_sets(const std::filesystem::path& res, const std::vector<std::string>& tags) {
  std::filesystem::create_directories(res / "assets" / "rules");
  for (const auto& tag : tags) std::ofstream(res / "assets" / "rules" / (tag + ".srs")).put('\0');
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const char* const kModeNodes =
    R"([{"id":"000000000001","type":"trojan","name":"t","server":"t.example","port":443,"password":"pw","tls":true},
        {"id":"000000000002","type":"socks","name":"s","server":"127.0.0.1","port":1080}])";

struct GoldenCase {
  const char* name;
  const char* nodes;
  const char* settings;  // merged over the defaults of a new profile
  const char* selected;
  std::vector<std::string> rule_sets;
  std::size_t node_count;
};

const GoldenCase kGolden[] = {
    {"no_nodes", "[]", "{}", "null", kAllRuleSets, 0},
    {"one_node",
     R"([{"id":"a1b2c3d4e5f6","type":"trojan","name":"东京 01","server":"jp.example.net","port":443,
          "password":"pw","tls":true,"sni":"jp.example.net","transport":"tcp","source_sub":"s1","latency":120}])",
     "{}",
     "null",
     {},
     1},
    {"all_groups",
     R"([{"id":"000000000001","type":"shadowsocks","name":"ss","server":"1.2.3.4","port":8388,
          "method":"chacha20-ietf-poly1305","password":"pw"},
         {"id":"000000000002","type":"vless","name":"reality","server":"r.example","port":443,"uuid":"u",
          "flow":"xtls-rprx-vision","reality":true,"reality_pbk":"PBK","reality_sid":"0a","sni":"www.example.com"},
         {"id":"000000000003","type":"wireguard","name":"wg","server":"162.159.192.1","port":2408,
          "private_key":"PRIV","reality_pbk":"PUB","sni":"172.16.0.2/32"}])",
     R"({"rules":{"ads":true,"cn_direct":true,"streaming":true,"lan":true,"privacy":true}})", R"("000000000002")",
     kAllRuleSets, 3},
    {"missing_rule_set",
     R"([{"id":"000000000001","type":"socks","name":"s","server":"127.0.0.1","port":1080}])",
     "{}",
     "null",
     {"geosite-category-ads-all", "geoip-cn", "geosite-netflix", "geosite-disney"},
     1},
    {"cn_direct_off", R"([{"id":"000000000001","type":"http","name":"h","server":"127.0.0.1","port":8080}])",
     R"({"rules":{"cn_direct":false,"ads":0,"privacy":null}})", "null", kAllRuleSets, 1},
    {"rule_mode_direct",
     R"([{"id":"000000000001","type":"http","name":"h","server":"127.0.0.1","port":8080},
         {"id":"000000000002","type":"socks","name":"s","server":"127.0.0.1","port":1080}])",
     R"({"rule_mode":"direct"})",
     R"("gone00000000")",
     {"geosite-cn"},
     2},
    // The same profile in each proxy mode, every rule group on and every rule-set file present.
    {"mode_rules", kModeNodes, R"({"rule_mode":"lan"})", "null", kAllRuleSets, 2},
    {"mode_global_proxy", kModeNodes, R"({"rule_mode":"proxy"})", "null", kAllRuleSets, 2},
    {"mode_global_direct", kModeNodes, R"({"rule_mode":"direct"})", "null", kAllRuleSets, 2},
    // Game mode: the automatic group picks among the nodes that carry UDP, and tests more often.
    {"game_mode",
     R"([{"id":"000000000001","type":"http","name":"h","server":"127.0.0.1","port":8080},
         {"id":"000000000002","type":"socks","name":"s","server":"127.0.0.1","port":1080},
         {"id":"000000000003","type":"shadowsocks","name":"obfs","server":"192.0.2.2","port":8388,
          "method":"aes-256-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=a.example"},
         {"id":"000000000004","type":"hysteria2","name":"hy2","server":"192.0.2.4","port":443,"password":"pw"}])",
     R"({"game_mode":true})",
     "null",
     {},
     4},
    {"tun_on",
     R"([{"id":"000000000001","type":"http","name":"h","server":"127.0.0.1","port":8080}])",
     R"({"tun_mode":true,"mixed_port":7890,"api_port":"9191","rules":{"streaming":false}})",
     "null",
     {"geosite-cn", "geoip-cn"},
     1},
    // One node per transport the core knows besides TCP, and nodes it cannot carry: those are
    // left out, and the selector falls back to the first node written.
    {"transports",
     R"([{"id":"000000000001","type":"vmess","name":"ws early data","server":"v.example","port":443,"uuid":"u",
          "security":"chacha20-poly1305","tls":true,"sni":"v.example","transport":"ws","path":"/ray",
          "host_header":"cdn.example","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"},
         {"id":"000000000002","type":"vless","name":"httpupgrade","server":"u.example","port":80,"uuid":"u",
          "transport":"httpupgrade","path":"/up","host_header":"h.example"},
         {"id":"000000000003","type":"vmess","name":"http","server":"h.example","port":80,"uuid":"u",
          "transport":"http","path":"/h","host_header":"a.example,b.example"},
         {"id":"000000000004","type":"trojan","name":"grpc","server":"t.example","port":443,"password":"pw",
          "tls":true,"transport":"grpc","path":"TunService","alpn":"h2","fingerprint":"safari"},
         {"id":"000000000005","type":"vless","name":"xhttp","server":"x.example","port":443,"uuid":"u",
          "transport":"xhttp","unusable":"不支持的传输方式：xhttp"},
         {"id":"000000000006","type":"vmess","name":"kcp","server":"k.example","port":443,"uuid":"u","transport":"kcp"}])",
     "{}",
     R"("000000000005")",
     {},
     6},
    // One node per protocol option carried from links and documents.
    {"protocol_options",
     R"([{"id":"000000000001","type":"hysteria2","name":"hopping","server":"h.example","port":443,"password":"pw",
          "sni":"h.example","insecure":true,"alpn":"h3","obfs":"salamander","obfs_password":"ob","up_mbps":30,
          "down_mbps":200,"server_ports":["443:443","5000:6000"],"hop_interval":"30s"},
         {"id":"000000000002","type":"shadowsocks","name":"obfs","server":"192.0.2.2","port":8388,
          "method":"aes-256-gcm","password":"pw","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=a.example"},
         {"id":"000000000003","type":"shadowsocks","name":"v2ray-plugin","server":"192.0.2.3","port":443,
          "method":"chacha20-ietf-poly1305","password":"pw","plugin":"v2ray-plugin",
          "plugin_opts":"mode=websocket;host=a.example;path=/ws;tls"},
         {"id":"000000000004","type":"tuic","name":"tuic","server":"192.0.2.4","port":443,
          "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"pw","congestion_control":"bbr",
          "udp_relay_mode":"native","alpn":"h3"},
         {"id":"000000000005","type":"anytls","name":"anytls","server":"192.0.2.5","port":443,"password":"pw",
          "sni":"a.example"},
         {"id":"000000000006","type":"ssh","name":"ssh","server":"192.0.2.6","port":22,"username":"me","password":"pw"},
         {"id":"000000000007","type":"wireguard","name":"wg","server":"192.0.2.7","port":51820,"private_key":"PRIV",
          "reality_pbk":"PUB","pre_shared_key":"PSK","reserved":[1,2,3],"mtu":1280,"wg_local":["172.16.0.2/32"]}])",
     "{}",
     "null",
     {},
     7},
    {"duplicate_ids",
     R"([{"id":"000000000001","type":"http","name":"first","server":"127.0.0.1","port":8080},
         {"id":"000000000001","type":"socks","name":"second","server":"127.0.0.1","port":1080},
         {"type":"http","name":"no id","server":"127.0.0.2","port":8080},
         "not a node",
         {"type":"http","name":"no id either","server":"127.0.0.3","port":8080}])",
     "{}",
     R"("000000000001")",
     {},
     5},
};

TEST(ConfigGolden, WrittenFilesMatchGoldenFiles) {
  const bool update = std::getenv("ORVANE_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    TempDir res("res"), data("data");
    make_rule_sets(res.path(), c.rule_sets);
    json settings = json::parse(kDefaultSettings);
    settings.update(json::parse(c.settings));

    const WrittenConfig written = write_config(json::parse(c.nodes), settings, json::parse(c.selected), data.path(),
                                               ConfigOptions{res.path(), kSecret});
    EXPECT_EQ(written.path, data.path() / "run-config.json");
    EXPECT_EQ(written.node_count, c.node_count);
    EXPECT_EQ(written.secret, kSecret);

    std::string text = test::file_bytes(written.path);
    const std::string res_json = json(test::path_utf8(std::filesystem::absolute(res.path()))).dump();
    replace_all(text, res_json.substr(1, res_json.size() - 2), "{RES}");
#ifdef _WIN32
    // The rule-set files are named in Windows' own form there ("{RES}\\assets\\rules\\x.srs" in
    // the JSON); the golden files hold the '/' form.
    replace_all(text, R"({RES}\\assets\\rules\\)", "{RES}/assets/rules/");
#endif

    const auto golden = test::source_dir() / "tests" / "engine" / "golden" / (std::string(c.name) + ".json");
    if (update) std::ofstream(golden, std::ios::binary) << text;
    EXPECT_EQ(text, test::file_bytes(golden)) << "golden file " << test::path_utf8(golden);
  }
}

TEST(ConfigFile, FormatSecretAndFailures) {
  TempDir data("data");
  const json nodes = json::parse(R"([{"id":"n1","type":"socks","server":"127.0.0.1","port":1080,"name":"节点"}])");
  const json settings = json::parse(kDefaultSettings);

  // Without an injected secret each file gets a fresh one, and the caller learns it.
  const WrittenConfig first = write_config(nodes, settings, nullptr, data.path());
  const std::string first_text = test::file_bytes(first.path);
  const WrittenConfig second = write_config(nodes, settings, nullptr, data.path());
  const json parsed = json::parse(test::file_bytes(second.path));
  EXPECT_EQ(parsed["experimental"]["clash_api"]["secret"], second.secret);
  EXPECT_NE(first.secret, second.secret);
  for (const auto& s : {first.secret, second.secret}) {
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  // build_config without a secret never leaves the controller open either.
  EXPECT_EQ(build_config(nodes, settings, nullptr)["experimental"]["clash_api"]["secret"].get<std::string>().size(),
            32u);

  // UTF-8 without byte-order mark, CR LF everywhere, non-ASCII kept as it is.
  EXPECT_NE(first_text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(first_text.substr(0, 3), "{\r\n");
  for (std::size_t i = first_text.find('\n'); i != std::string::npos; i = first_text.find('\n', i + 1))
    ASSERT_EQ(first_text[i - 1], '\r') << "bare line feed at " << i;
#ifndef _WIN32  // owner-only permission bits; on Windows the file inherits the data folder's access list
  const auto perms = std::filesystem::status(second.path).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
#endif

  // A folder that cannot hold the file is an error, not a silent success.
  std::ofstream(data.path() / "plain-file") << "x";
  EXPECT_THROW(write_config(nodes, settings, nullptr, data.path() / "plain-file"), ConfigError);
  EXPECT_EQ(test::file_bytes(data.path() / "plain-file"), "x");

  // Settings that are not whole numbers fail the build with the setting's name.
  for (const char* bad : {R"({"mixed_port":"20x80"})", R"({"api_port":[9090]})"}) {
    json s = settings;
    s.update(json::parse(bad));
    try {
      build_config(nodes, s, nullptr, ConfigOptions{data.path(), kSecret});
      ADD_FAILURE() << bad;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(json::parse(bad).begin().key()), std::string::npos) << e.what();
    }
  }
}

TEST(ConfigBuild, RulesSettingOfAnotherShapeMeansEveryGroupOn) {
  TempDir res("res");
  make_rule_sets(res.path(), kAllRuleSets);
  const json nodes = json::parse(R"([{"id":"n1","type":"http","server":"h","port":1}])");
  for (const char* rules : {"null", "[]", R"("off")"}) {
    SCOPED_TRACE(rules);
    json settings = json::object();
    settings["rules"] = json::parse(rules);
    const json config = build_config(nodes, settings, nullptr, ConfigOptions{res.path(), kSecret});
    EXPECT_EQ(config["route"]["rules"].size(), 5u);
    EXPECT_EQ(config["route"]["rule_set"].size(), 6u);
  }
}

// Where the configuration sends a connection of one kind: the first routing rule that matches it,
// else the route's final outbound. Kinds: "ads", "cn", "netflix", "private", "other".
std::string route_of(const json& config, const std::string& kind) {
  static const std::map<std::string, std::string> set_of = {
      {"ads", "geosite-category-ads-all"}, {"cn", "geosite-cn"}, {"netflix", "geosite-netflix"}};
  for (const json& rule : config["route"]["rules"]) {
    if (rule.contains("ip_is_private") && kind == "private") return rule["outbound"];
    if (rule.contains("rule_set") && set_of.count(kind))
      for (const json& tag : rule["rule_set"])
        if (tag == set_of.at(kind)) return rule["outbound"];
  }
  return config["route"]["final"];
}

// The DNS server that resolves a mainland name.
std::string dns_for_cn(const json& config) {
  for (const json& rule : config["dns"]["rules"])
    if (rule.contains("rule_set") && rule["rule_set"] == json::array({"geosite-cn"})) return rule["server"];
  return config["dns"]["final"];
}

TEST(ConfigBuild, EachProxyModeRoutesAsItsNameSays) {
  TempDir res("res");
  make_rule_sets(res.path(), kAllRuleSets);
  const json nodes = json::parse(kModeNodes);
  struct ModeCase {
    const char* mode;
    const char* ads;
    const char* cn;
    const char* netflix;
    const char* priv;
    const char* other;
    const char* cn_dns;
  };
  const ModeCase cases[] = {
      // Rule-based: the groups decide, the rest goes to the node.
      {"lan", "block", "direct", "select", "direct", "select", "local"},
      {nullptr, "block", "direct", "select", "direct", "select", "local"},  // absent: rule-based
      // Global proxy: every public destination through the node, names resolved remotely.
      {"proxy", "block", "select", "select", "direct", "select", "remote"},
      // Global direct: nothing through the node.
      {"direct", "block", "direct", "direct", "direct", "direct", "local"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(absent)");
    json settings = json::object();
    if (c.mode) settings["rule_mode"] = c.mode;
    const json config = build_config(nodes, settings, nullptr, ConfigOptions{res.path(), kSecret});
    EXPECT_EQ(route_of(config, "ads"), c.ads);
    EXPECT_EQ(route_of(config, "cn"), c.cn);
    EXPECT_EQ(route_of(config, "netflix"), c.netflix);
    EXPECT_EQ(route_of(config, "private"), c.priv);
    EXPECT_EQ(route_of(config, "other"), c.other);
    EXPECT_EQ(dns_for_cn(config), c.cn_dns);
    // Every rule set named by a rule is declared.
    std::set<std::string> declared;
    for (const json& d : config["route"].value("rule_set", json::array())) declared.insert(d["tag"]);
    for (const json& rule : config["route"]["rules"])
      for (const json& tag : rule.value("rule_set", json::array())) EXPECT_TRUE(declared.count(tag)) << tag;
    for (const json& rule : config["dns"]["rules"])
      for (const json& tag : rule.value("rule_set", json::array())) EXPECT_TRUE(declared.count(tag)) << tag;
  }

  // The "lan" rule group is independent of the mode value "lan": off, private addresses follow the mode.
  json settings = json::parse(R"({"rule_mode":"lan","rules":{"lan":false}})");
  EXPECT_EQ(route_of(build_config(nodes, settings, nullptr, ConfigOptions{res.path(), kSecret}), "private"), "select");
}

TEST(ConfigBuild, GameModeAutoGroupKeepsEveryNodeWhenNoneCarriesUdp) {
  const json nodes = json::parse(R"([{"id":"n1","type":"http","server":"h","port":1},
                                     {"id":"n2","type":"ssh","server":"s","port":22,"username":"u"}])");
  const json config = build_config(nodes, json::parse(R"({"game_mode":true})"), nullptr, ConfigOptions{{}, kSecret});
  const json& group = config["outbounds"][config["outbounds"].size() - 2];
  ASSERT_EQ(group["tag"], "auto");
  EXPECT_EQ(group["outbounds"], json::array({"p-n1", "p-n2"}));
  EXPECT_EQ(group["interval"], "1m");
}

TEST(CoreErrorMapping, PositionsInErrorTextsLeadToTheirNodes) {
  // Outbounds: a, b, (c is a duplicate of a's id), direct, block, auto, select. Endpoints: w1, w2.
  const json nodes = json::parse(R"([
    {"id":"a","type":"vless","server":"x","port":1,"uuid":"u"},
    {"id":"w1","type":"wireguard","server":"w","port":2},
    {"id":"b","type":"shadowsocks","server":"y","port":3,"method":"bad"},
    {"id":"w2","type":"wireguard","server":"w","port":4},
    {"id":"a","type":"socks","server":"z","port":5},
    "not a node",
    {"type":"http","server":"q","port":6}
  ])");
  TempDir res("res");
  const json config = build_config(nodes, json::object(), nullptr, ConfigOptions{res.path(), kSecret});
  ASSERT_EQ(config["outbounds"].size(), 7u);
  ASSERT_EQ(config["endpoints"].size(), 2u);
  // A store snapshot hands the nodes over as a vector; it gives the same configuration.
  const std::vector<json> snapshot(nodes.begin(), nodes.end());
  EXPECT_EQ(build_config(snapshot, json::object(), nullptr, ConfigOptions{res.path(), kSecret}), config);

  struct Row {
    const char* text;
    const char* kind;  // "" when no node is to blame
    std::size_t position;
    std::size_t node_index;
    const char* node_id;
  };
  const Row rows[] = {
      {"initialize outbound[1]: unknown method: bad", "outbound", 1, 2, "b"},
      {"\x1b[31mFATAL\x1b[0m[0000] initialize outbound[0]: unsupported flow: foo", "outbound", 0, 0, "a"},
      {"decode config at /tmp/run-config.json.check.json: outbounds[1].server_port: json: cannot unmarshal number "
       "70000 into Go value of type uint16",
       "outbound", 1, 2, "b"},
      {"initialize outbound[2]: missing tags", "outbound", 2, 6, ""},
      {"initialize endpoint[1]: missing local address", "endpoint", 1, 3, "w2"},
      {"decode config at p: endpoints[0].peers[0].allowed_ips[0]: netip.ParsePrefix(\"w\"): no '/'", "endpoint", 0, 1,
       "w1"},
      {"initialize outbound[3]: something about direct", "", 0, 0, ""},
      {"initialize outbound[6]: missing tags", "", 0, 0, ""},
      {"initialize outbound[42]: out of range", "", 0, 0, ""},
      {"initialize endpoint[2]: out of range", "", 0, 0, ""},
      {"initialize outbound[99999999999999999999]: huge", "", 0, 0, ""},
      {"duplicate outbound/endpoint tag: p-a", "", 0, 0, ""},
      {"initialize router: parse rule-set[0]: open /x/geosite-cn.srs: no such file or directory", "", 0, 0, ""},
      {"start service: dependency[p-a] not found for outbound[select]", "", 0, 0, ""},
      {"", "", 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto found = node_for_core_error(nodes, config, row.text);
    const auto from_snapshot = node_for_core_error(snapshot, config, row.text);
    EXPECT_EQ(found.has_value(), from_snapshot.has_value());
    if (std::string(row.kind).empty()) {
      EXPECT_FALSE(found.has_value()) << found->tag;
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind, row.kind);
    EXPECT_EQ(found->position, row.position);
    EXPECT_EQ(found->node_index, row.node_index);
    EXPECT_EQ(found->node_id, row.node_id);
    EXPECT_EQ(found->tag, "p-" + std::string(*row.node_id ? row.node_id : "x"));
  }
}

}  // namespace
}  // namespace orvane
