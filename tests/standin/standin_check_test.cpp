// The stand-in core's `version`, `check` and start-time faults: stream, exit code, colour prefix,
// exact text, and whether `check` already reports a fault or only `run` does.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/core_config.h"
#include "engine/outbound.h"
#include "rules/rule_set.h"
#include "standin_harness.h"

namespace orvane {
namespace {

using test::ojson;

// The colour covers the level word alone and is reset before the bracket, so without colour the
// same line starts with FATAL[0000].
const std::string k_fatal = "\x1b[31mFATAL\x1b[0m[0000] ";
// Used for the deprecation line that comes before the FATAL line in one of the faults.
const std::string k_error = "\x1b[31mERROR\x1b[0m[0000] ";

// Creates the parent folders, then replaces the file's content. The stream closes on return, so
// the data is on its way to the file before a child process is started to read it.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps newline bytes as they are on Windows, where text mode would change .srs
  // data.
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// A valid configuration in our shapes: a shadowsocks node, direct, block and the two groups.
ojson valid_config() {
  // The order is part of the contract with the fault table: 0 is the shadowsocks node, 1 direct, 2
  // block, 3 the urltest group and 4 the selector. The changes index these positions and the
  // expected messages quote them, as in "initialize outbound[4]: missing tags", so new entries
  // belong at the end.
  const ojson outbounds = ojson::array({
      ojson{{"type", "shadowsocks"},
            {"tag", "p-ss"},
            {"server", "192.0.2.1"},
            {"server_port", 8388},
            {"method", "aes-256-gcm"},
            {"password", "secret"}},
      ojson{{"type", "direct"}, {"tag", "direct"}},
      ojson{{"type", "block"}, {"tag", "block"}},
      ojson{{"type", "urltest"},
            {"tag", "auto"},
            {"outbounds", {"p-ss"}},
            {"url", "https://www.gstatic.com/generate_204"},
            {"interval", "3m"},
            {"tolerance", 150},
            {"idle_timeout", "20m"}},
      ojson{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"auto", "p-ss"}}, {"default", "p-ss"}},
  });
  ojson cfg = test::base_config(test::free_port(), test::free_port(), "s3cret", outbounds);
  // Lands at dns.servers[1], the place the DNS faults change. The server is a literal address and
  // so needs no resolver; the fault that swaps in dns.google depends on that difference.
  cfg["dns"]["servers"].push_back(
      ojson{{"tag", "remote"}, {"type", "https"}, {"server", "1.1.1.1"}, {"detour", "select"}});
  // Becomes route.rules[0]. The geosite fault edits this entry, and a rule appended by another
  // fault is therefore reported as rule[1].
  cfg["route"]["rules"].push_back(ojson{{"ip_is_private", true}, {"outbound", "direct"}});
  return cfg;
}

// One way to break the valid configuration, together with what the core must print for it. The
// test loop makes a fresh configuration, applies the change and runs both commands on the result.
struct Fault {
  const char* name;
  // Edits the configuration in place or replaces it entirely. The folder is the one the
  // configuration file will be written to, so a change can also put rule-set files there.
  std::function<void(ojson&, const std::filesystem::path& dir)> change;
  // When true, both commands must fail. When false, `check` has to exit with 0 and print nothing.
  bool found_by_check;          // false: only `run` finds it, while starting
  // Holds the bare message. The loop adds the coloured prefix, the "create service" or "start
  // service" wrapping for `run`, and the final newline.
  std::string text;             // "<p>" stands for the configuration path, "<dir>" for its folder
  // Empty means that standard error holds the FATAL line and nothing else.
  std::string error_line = {};  // an ERROR line before the FATAL one
};

// Returns a reference, so callers can change one field or assign a whole new node. A new node with
// another tag leaves the two groups naming p-ss, which no longer exists. That does not hide the
// wanted fault, because unknown members are noticed at start, after decoding and construction.
ojson& first(ojson& cfg) { return cfg["outbounds"][0]; }

// Built on the first call and shared afterwards. The changes capture nothing and get the
// configuration as an argument, so one row cannot affect another. Rows that need no folder take it
// as auto&, which deduces the const path.
const std::vector<Fault>& faults() {
  // A row's text decides how the loop expects `run` to wrap it, so the leading words matter. For a
  // number the decoder quotes the value: 70000 is above 65535, the top of uint16, and appears in
  // the message. For text it names just the kind, "string".
  static const std::vector<Fault> table = {
      // decode faults: JSON path of the value, "outbounds" in the plural
      {"port as text", [](ojson& c, auto&) { first(c)["server_port"] = "443"; }, true,
       "decode config at <p>: outbounds[0].server_port: json: cannot unmarshal string into Go value of type uint16"},
      {"port out of range", [](ojson& c, auto&) { first(c)["server_port"] = 70000; }, true,
       "decode config at <p>: outbounds[0].server_port: json: cannot unmarshal number 70000 into Go value of type "
       "uint16"},
      {"unknown field", [](ojson& c, auto&) { c["outbounds"][1]["bogus"] = 1; }, true,
       "decode config at <p>: outbounds[1].bogus: json: unknown field \"bogus\""},
      {"unknown top-level field", [](ojson& c, auto&) { c["bogus"] = true; }, true,
       "decode config at <p>: bogus: json: unknown field \"bogus\""},
      {"unknown outbound type", [](ojson& c, auto&) { first(c)["type"] = "foo"; }, true,
       "decode config at <p>: outbounds[0]: unknown outbound type: foo"},
      {"dns outbound", [](ojson& c, auto&) { c["outbounds"][2]["type"] = "dns"; }, true,
       "decode config at <p>: outbounds[2]: dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box "
       "1.13.0, use rule actions instead"},
      {"removed wireguard outbound with options",
       [](ojson& c, auto&) {
         // The extra "server" key is what matters. It is unknown for this removed type, so
         // decoding stops there and the removal notice is not reached; the row further down
         // without the key does reach it.
         first(c) = ojson{{"type", "wireguard"}, {"tag", "p-wg"}, {"server", "192.0.2.9"}};
       },
       true, "decode config at <p>: outbounds[0].server: json: unknown field \"server\""},
      {"unknown endpoint type",
       [](ojson& c, auto&) {
         // The type is looked up while decoding, and the path ends at the entry itself,
         // endpoints[0], without a field name.
         c["endpoints"] = ojson::array({ojson{{"type", "foo"}, {"tag", "e"}}});
       },
       true, "decode config at <p>: endpoints[0]: unknown endpoint type: foo"},
      {"duplicate tag", [](ojson& c, auto&) { c["outbounds"][2]["tag"] = "direct"; }, true,
       "decode config at <p>: duplicate outbound/endpoint tag: direct"},
      {"strategy on a typed DNS server", [](ojson& c, auto&) { c["dns"]["servers"][0]["strategy"] = "ipv4_only"; },
       true, "decode config at <p>: dns.servers[0].strategy: json: unknown field \"strategy\""},
      {"mixed port of the wrong type", [](ojson& c, auto&) { c["inbounds"][0]["listen_port"] = "2080"; }, true,
       "decode config at <p>: inbounds[0].listen_port: json: cannot unmarshal string into Go value of type uint16"},
      {"empty file", [](ojson& c, auto&) { c = "RAW:"; }, true, "decode config at <p>: EOF"},

      // construction faults: "initialize outbound[N]", N the 0-based index
      {"removed wireguard outbound",
       [](ojson& c, auto&) {
         // With just a type and a tag there is no field for decoding to refuse, so the fault moves
         // on to construction and the removal notice appears.
         first(c) = ojson{{"type", "wireguard"}, {"tag", "p-wg"}};
       },
       true,
       "initialize outbound[0]: WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
       "use WireGuard endpoint instead"},
      {"unknown shadowsocks method", [](ojson& c, auto&) { first(c)["method"] = "aes-128-cfbx"; }, true,
       "initialize outbound[0]: unknown method: aes-128-cfbx"},
      {"empty shadowsocks method", [](ojson& c, auto&) { first(c)["method"] = ""; }, true,
       "initialize outbound[0]: unknown method: "},
      {"shadowsocks without password", [](ojson& c, auto&) { first(c)["password"] = ""; }, true,
       "initialize outbound[0]: missing password"},
      {"shadowsocks 2022 key too short",
       [](ojson& c, auto&) {
         // This method needs a key of 16 bytes, given as base64 in the password field.
         first(c)["method"] = "2022-blake3-aes-128-gcm";
         // Valid base64, so that the length check is what fails: 16 characters carry 16 * 3 / 4 =
         // 12 bytes, the "got 12" of the message.
         first(c)["password"] = "AAAAAAAAAAAAAAAA";
       },
       true, "initialize outbound[0]: bad key length, required 16, got 12"},
      {"shadowsocks 2022 key not base64",
       [](ojson& c, auto&) {
         first(c)["method"] = "2022-blake3-aes-256-gcm";
         // The "!" is at index 4 counting from 0, which is the input byte the message names.
         // Decoding fails before there is a key length to compare.
         first(c)["password"] = "abcd!efg";
       },
       true, "initialize outbound[0]: decode key: illegal base64 data at input byte 4"},
      {"vmess security",
       [](ojson& c, auto&) {
         // The uuid is not in UUID form either, yet the expected message is about the security
         // type. This pins down which of the two is reported.
         first(c) = ojson{{"type", "vmess"},    {"tag", "p-vm"},        {"server", "192.0.2.1"},
                          {"server_port", 443}, {"uuid", "not-a-uuid"}, {"security", "foo"}};
       },
       true, "initialize outbound[0]: vmess: unsupported security type: foo"},
      {"vless flow",
       [](ojson& c, auto&) {
         // The empty uuid must not be what stops this node; the flow is. The tuic row below
         // refuses the same empty uuid.
         first(c) = ojson{{"type", "vless"},    {"tag", "p-vl"}, {"server", "192.0.2.1"},
                          {"server_port", 443}, {"uuid", ""},    {"flow", "foo"}};
       },
       true, "initialize outbound[0]: unsupported flow: foo"},
      {"vless reality without public key",
       [](ojson& c, auto&) {
         // The uuid is well formed and both TLS and uTLS are enabled, which leaves the empty
         // public key as the one thing to refuse.
         first(c) = ojson{{"type", "vless"},
                          {"tag", "p-vl"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                          {"tls",
                           {{"enabled", true},
                            {"server_name", "a.example"},
                            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                            {"reality", {{"enabled", true}, {"public_key", ""}}}}}};
       },
       true, "initialize outbound[0]: invalid public_key"},
      {"tuic without uuid",
       [](ojson& c, auto&) {
         // TLS is present so that the missing uuid is reported. The password is empty too, and the
         // message must be about the uuid, whose length is given as 0.
         first(c) = ojson{{"type", "tuic"},
                          {"tag", "p-tu"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"uuid", ""},
                          {"password", ""},
                          {"tls", {{"enabled", true}, {"server_name", "a.example"}}}};
       },
       true, "initialize outbound[0]: invalid uuid: uuid: incorrect UUID length 0 in string \"\""},
      {"tuic without TLS",
       [](ojson& c, auto&) {
         // The reverse of the row above: the uuid is valid and the tls block is left out.
         first(c) = ojson{{"type", "tuic"},
                          {"tag", "p-tu"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
       },
       true, "initialize outbound[0]: TLS required"},
      {"unknown uTLS fingerprint",
       [](ojson& c, auto&) {
         // Under utls the fingerprint is a known key, so decoding accepts it and construction
         // rejects the value. Put directly under tls, as in a later row, the key itself is unknown
         // and decoding fails.
         first(c) = ojson{{"type", "trojan"},
                          {"tag", "p-tr"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"password", "pw"},
                          {"tls",
                           {{"enabled", true},
                            {"server_name", "a.example"},
                            {"utls", {{"enabled", true}, {"fingerprint", "chrome_psk"}}}}}};
       },
       true, "initialize outbound[0]: unknown uTLS fingerprint: chrome_psk"},
      {"port-hopping range without a colon",
       [](ojson& c, auto&) {
         // The core wants a range as start:end, so the hyphen is the fault. The inner braces
         // around one string make a one-element JSON array.
         first(c) = ojson{{"type", "hysteria2"},
                          {"tag", "p-hy"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"password", "pw"},
                          {"tls", {{"enabled", true}, {"server_name", "a.example"}}},
                          {"server_ports", {"5000-6000"}}};
       },
       true, "initialize outbound[0]: bad port range: 5000-6000"},
      {"hysteria2 obfuscation without password",
       [](ojson& c, auto&) {
         // The obfs block names a type but has no password. A missing key is no decode fault, so
         // construction reports it.
         first(c) = ojson{{"type", "hysteria2"},
                          {"tag", "p-hy"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"password", "pw"},
                          {"tls", {{"enabled", true}, {"server_name", "a.example"}}},
                          {"obfs", {{"type", "salamander"}}}};
       },
       true, "initialize outbound[0]: missing obfs password"},
      {"shadowsocks plugin the core lacks", [](ojson& c, auto&) { first(c)["plugin"] = "kcptun"; }, true,
       "initialize outbound[0]: plugin not found: kcptun"},
      {"obfs-local mode unknown",
       [](ojson& c, auto&) {
         // A plugin the core does have, unlike kcptun in the row above, so its options get parsed
         // and the unknown mode is found.
         first(c)["plugin"] = "obfs-local";
         first(c)["plugin_opts"] = "obfs=websocket";
       },
       true, "initialize outbound[0]: unknown obfs mode websocket"},
      {"transport type unknown",
       [](ojson& c, auto&) {
         // Although it stands among the construction rows, this fault belongs to decoding: the
         // text starts with "decode config", and `run` therefore prints it without a wrapper.
         first(c) = ojson{{"type", "vless"},
                          {"tag", "p-vl"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                          {"transport", {{"type", "xhttp"}}}};
       },
       true, "decode config at <p>: outbounds[0].transport: unknown transport type: xhttp"},
      {"unknown key in a transport",
       [](ojson& c, auto&) {
         // The ws type itself is known, so the path can go one level further and name the key
         // inside the transport.
         first(c) = ojson{{"type", "vless"},
                          {"tag", "p-vl"},
                          {"server", "192.0.2.1"},
                          {"server_port", 443},
                          {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                          {"transport", {{"type", "ws"}, {"early_data_header", "Sec-WebSocket-Protocol"}}}};
       },
       true,
       "decode config at <p>: outbounds[0].transport.early_data_header: json: unknown field \"early_data_header\""},
      {"unknown key in TLS",
       [](ojson& c, auto&) {
         // The key sits directly under tls instead of under utls, which makes it an unknown field
         // and not an unknown value.
         first(c) =
             ojson{{"type", "trojan"},   {"tag", "p-tr"},    {"server", "192.0.2.1"},
                   {"server_port", 443}, {"password", "pw"}, {"tls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
       },
       true, "decode config at <p>: outbounds[0].tls.fingerprint: json: unknown field \"fingerprint\""},
      {"unknown key in a WireGuard peer",
       [](ojson& c, auto&) {
         // The braces around the peer are needed: the outer pair makes the array and the next one
         // the object, giving the peers[0] of the message. The other fields have the right form,
         // so the wrongly named key is what gets reported.
         c["endpoints"] =
             ojson::array({ojson{{"type", "wireguard"},
                                 {"tag", "p-wg"},
                                 {"address", {"10.0.0.2/32"}},
                                 {"private_key", "YNKlAykpEqZx4P32xuWGIKkwvD3FC43sRC2eQq0KmBE="},
                                 {"peers", {{{"address", "192.0.2.9"}, {"port", 51820}, {"peer_public_key", "x"}}}}}});
       },
       true, "decode config at <p>: endpoints[0].peers[0].peer_public_key: json: unknown field \"peer_public_key\""},
      {"selector without members", [](ojson& c, auto&) { c["outbounds"][4]["outbounds"] = ojson::array(); }, true,
       "initialize outbound[4]: missing tags"},
      {"default domain resolver unknown", [](ojson& c, auto&) { c["route"]["default_domain_resolver"] = "nope"; }, true,
       "initialize outbound[1]: default domain resolver not found: nope"},
      {"no default domain resolver with two DNS servers",
       [](ojson& c, auto&) { c["route"].erase("default_domain_resolver"); }, true,
       "to continuing using this feature, set environment variable ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true",
       "missing `route.default_domain_resolver` or `domain_resolver` in dial fields is deprecated in sing-box 1.12.0 "
       "and will be removed in sing-box 1.14.0, checkout documentation for migration: "
       "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"},
      {"domain DNS server without resolver",
       [](ojson& c, auto&) {
         // Replaces the remote server at the same index, so the message says server[1]. A host
         // name has to be resolved before the server can be reached, and no resolver is given for
         // it.
         c["dns"]["servers"][1] = ojson{{"tag", "remote"}, {"type", "https"}, {"server", "dns.google"}};
       },
       true, "initialize DNS server[1]: missing domain resolver for domain server address"},
      {"DNS rule without server",
       [](ojson& c, auto&) {
         // The rule has a condition but names no server. Assigning a new array makes it rule 0
         // whatever the base configuration holds.
         c["dns"]["rules"] = ojson::array({ojson{{"clash_mode", "direct"}}});
       },
       true, "initialize dns router: parse dns rule[0]: missing server field"},
      {"geosite rule item", [](ojson& c, auto&) { c["route"]["rules"][0]["geosite"] = "cn"; }, true,
       "initialize router: parse rule[0]: geosite database is deprecated in sing-box 1.8.0 and removed in sing-box "
       "1.12.0"},
      {"rule-set file missing",
       [](ojson& c, const std::filesystem::path& d) {
         // Nothing writes this file, and the folder is new for each row, so opening it must fail.
         // The folder is put in for "<dir>" when the expected text is built.
         c["route"]["rule_set"] = ojson::array({ojson{{"type", "local"},
                                                      {"tag", "geosite-cn"},
                                                      {"format", "binary"},
                                                      {"path", test::path_utf8(d / "geosite-cn.srs")}}});
       },
       true, "initialize router: parse rule-set[0]: open <dir>/geosite-cn.srs: no such file or directory"},
      {"rule-set file not a rule set",
       [](ojson& c, const std::filesystem::path& d) {
         // The file has to exist, or the row would repeat the fault above. Its first bytes are not
         // "SRS", so it is refused by its content.
         write_file(d / "bad.srs", "PK\x03\x04 not a rule set");
         c["route"]["rule_set"] = ojson::array({ojson{
             {"type", "local"}, {"tag", "bad"}, {"format", "binary"}, {"path", test::path_utf8(d / "bad.srs")}}});
       },
       true, "initialize router: parse rule-set[0]: invalid sing-box rule-set file"},
      {"rule-set file of a newer version",
       [](ojson& c, const std::filesystem::path& d) {
         // The version is the byte after "SRS", as srs_file in the rule-set test helpers also
         // writes it. Here it is 9, the number the message must quote.
         write_file(d / "v9.srs", std::string("SRS\x09", 4) + "\x78\xda\x63\x00\x00\x00\x01\x00\x01");
         // Unlike the two rows above, this one gives no "format", and the file must still be read
         // as a binary rule set.
         c["route"]["rule_set"] =
             ojson::array({ojson{{"type", "local"}, {"tag", "v9"}, {"path", test::path_utf8(d / "v9.srs")}}});
       },
       true, "initialize router: parse rule-set[0]: unsupported version: 9"},
      {"legacy controller store fields",
       [](ojson& c, auto&) { c["experimental"]["clash_api"]["store_selected"] = true; }, true,
       "create clash-server: cache_file and related fields in Clash API is deprecated in sing-box 1.8.0, use "
       "experimental.cache_file instead."},

      // faults only found when starting
      {"selector member unknown", [](ojson& c, auto&) { c["outbounds"][4]["outbounds"].push_back("ghost"); }, false,
       "dependency[ghost] not found for outbound[select]"},
      {"selector default not a member", [](ojson& c, auto&) { c["outbounds"][4]["default"] = "direct"; }, false,
       "start outbound/selector[select]: default outbound not found: direct"},
      {"urltest interval above idle timeout", [](ojson& c, auto&) { c["outbounds"][3]["interval"] = "1h"; }, false,
       "start outbound/urltest[auto]: interval must be less or equal than idle_timeout"},
      {"detour to an unknown outbound", [](ojson& c, auto&) { first(c)["detour"] = "ghost"; }, false,
       "dependency[ghost] not found for outbound[p-ss]"},
      {"DNS detour to a bare direct outbound", [](ojson& c, auto&) { c["dns"]["servers"][1]["detour"] = "direct"; },
       false, "start dns/https[remote]: detour to an empty direct outbound makes no sense"},
      {"route final unknown", [](ojson& c, auto&) { c["route"]["final"] = "nowhere"; }, false,
       "default outbound not found: nowhere"},
      {"route rule naming an undefined rule set",
       [](ojson& c, auto&) {
         // Appended after the private-address rule, hence rule[1]. The name is looked up at start,
         // so `check` accepts the configuration.
         c["route"]["rules"].push_back(ojson{{"rule_set", {"geosite-xx"}}, {"outbound", "direct"}});
       },
       false, "initialize rule[1]: rule-set not found: geosite-xx"},
      {"DNS rule naming an undefined rule set",
       [](ojson& c, auto&) {
         // The server name is one the configuration knows, so the undefined rule set is what
         // remains to be reported, again at start.
         c["dns"]["rules"] = ojson::array({ojson{{"rule_set", {"geosite-cn"}}, {"server", "local"}}});
       },
       false, "initialize DNS rule[0]: rule-set not found: geosite-cn"},
      {"DNS final unknown", [](ojson& c, auto&) { c["dns"]["final"] = "gone"; }, false,
       "default DNS server not found: gone"},
  };
  return table;
}

// Works on its own copy of the text and returns it. A text without the searched string comes back
// unchanged.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched
  // string is not replaced again: "a" to "aa" turns "aba" into "aabaa". The searched string must
  // not be empty, since it would match at every position and the loop would not end.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// Runs each row through `check` and `run` and compares exit code, standard error and standard
// output in full, so one changed character or an extra log line fails the row. SCOPED_TRACE puts
// the row's name on a failure.
TEST(StandinCheck, EachFaultInTheRealCoresWordsStreamAndPhase) {
  for (const Fault& f : faults()) {
    SCOPED_TRACE(f.name);
    // A new folder for each row. The missing-file row depends on it, and files written by one
    // change cannot be seen by the next.
    test::TempDir dir("check");
    ojson cfg = valid_config();
    f.change(cfg, dir.path());
    const auto file = dir.path() / "run-config.json";
    // A change can assign a string starting with "RAW:" to ask for file content that is not JSON.
    // The text after the mark is written as it is, so "RAW:" alone gives an empty file, which no
    // dumped JSON value could. The type is tested first because get<std::string> throws on an
    // object.
    const bool raw = cfg.is_string() && cfg.get<std::string>().rfind("RAW:", 0) == 0;
    write_file(file, raw ? cfg.get<std::string>().substr(4) : cfg.dump(2));
    const std::string p = test::path_utf8(file);
    // The placeholders are filled in here because the folder is not known until the row runs.
    const std::string text = replace_all(replace_all(f.text, "<p>", p), "<dir>", dir.str());
    // The ERROR line has its own prefix and newline and goes in front for both commands; for the
    // other rows this is empty.
    const std::string before = f.error_line.empty() ? "" : k_error + f.error_line + "\n";

    const auto check = test::run_standin({"check", "-c", p});
    if (f.found_by_check) {
      EXPECT_EQ(check.code, 1);
      EXPECT_EQ(check.err, before + k_fatal + text + "\n");
    } else {
      // The configuration is broken, but `check` must not notice. If it began to look at
      // start-time conditions, these rows would fail here.
      EXPECT_EQ(check.code, 0) << check.err;
      EXPECT_EQ(check.err, "");
    }
    EXPECT_EQ(check.out, "");

    // `run` reports the same fault; construction faults come wrapped as "create service",
    // start-time faults as "start service".
    const auto run = test::run_standin({"run", "-c", p}, {}, 8000);
    // Told from the row's own text. Some start-time rows also begin with "initialize ", such as
    // "initialize rule[1]: ...", so this flag means something only together with found_by_check,
    // which is tested first below.
    const bool construction = text.rfind("initialize ", 0) == 0 || text.rfind("create clash-server", 0) == 0;
    // Three outcomes: "default outbound not found: nowhere" becomes "start service: default
    // outbound not found: nowhere", "initialize outbound[0]: missing password" gets "create
    // service: " in front, and decode faults stay bare. The missing-resolver row matches neither
    // prefix and so stays bare as well.
    const std::string wrapped = !f.found_by_check ? "start service: " + text
                                : construction    ? "create service: " + text
                                                  : text;
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, before + k_fatal + wrapped + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// The counterpart to the fault table. Without it, a valid_config that was broken from the start
// could be mistaken for a working base.
TEST(StandinCheck, ValidConfigurationPassesSilentlyAndPlainTextOnRequest) {
  test::TempDir dir("check");
  const auto file = dir.path() / "run-config.json";
  write_file(file, valid_config().dump());
  const auto ok = test::run_standin({"check", "-c", test::path_utf8(file)});
  EXPECT_EQ(ok.code, 0);
  // Both streams are joined, so output on either one fails the check and is shown.
  EXPECT_EQ(ok.out + ok.err, "");

  // The option stands before the subcommand, and the file is left uncreated on purpose. The path
  // appears twice in the message, once for the reading step and once for the failed open.
  const auto missing = test::run_standin({"--disable-color", "check", "-c", test::path_utf8(dir.path() / "none.json")});
  EXPECT_EQ(missing.code, 1);
  const std::string p = test::path_utf8(dir.path() / "none.json");
  EXPECT_EQ(missing.err, "FATAL[0000] read config at " + p + ": open " + p + ": no such file or directory\n");

  // The deprecation that stops 1.13 only warns when its variable is set.
  ojson cfg = valid_config();
  // The same change as the missing-resolver fault in the table, where it is fatal. Here the
  // variable named in that message is set and the exit code must be 0.
  cfg["route"].erase("default_domain_resolver");
  write_file(file, cfg.dump());
  // Starts from a copy of this process's environment, so the child keeps its usual variables and
  // gains one.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"), QStringLiteral("true"));
  const auto warned = test::run_standin({"check", "-c", test::path_utf8(file)}, env);
  EXPECT_EQ(warned.code, 0);
  // Checks only how the line begins, now with WARN in yellow where the fault table expects a red
  // ERROR. The rest of the deprecation text is covered there.
  EXPECT_EQ(warned.err.rfind("\x1b[33mWARN\x1b[0m[0000] missing `route.default_domain_resolver`", 0), 0u) << warned.err;
}

TEST(StandinCheck, VersionSaysWhatItIs) {
  const auto v = test::run_standin({"version"});
  EXPECT_EQ(v.code, 0);
  // Compares the first line alone, so further lines may follow. If there is no newline, find
  // returns npos and substr gives the whole output.
  EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "sing-box version 1.13.2");
  EXPECT_NE(v.out.find("stand-in"), std::string::npos);
  EXPECT_EQ(v.err, "");
}

// Every node type the profile can hold, as build_config writes it, passes the check: the protocols
// the stand-in cannot speak included (they are accepted and only fail to connect).
TEST(StandinCheck, ConfigurationsOfAllNodeTypesPass) {
  // Serves as the resource folder for the rule sets and also holds the generated configuration
  // file.
  test::TempDir res("res");
  RuleSet set;
  RuleSetRule rule;
  rule.items.domain_suffix = {"cn"};
  set.rules.push_back(rule);
  // One suffix is enough, because the check needs a readable rule set and not a meaningful one.
  const std::string srs = *encode_rule_set(set);
  // Writes the same small file under every tag the rule definitions name. A tag without a file
  // would fail with the "no such file or directory" error of the fault table, and the
  // configuration would not pass.
  for (const auto& def : RULE_DEFS)
    for (const auto& tag : def.rule_sets)
      write_file(res.path() / "assets" / "rules" / (std::string(tag) + ".srs"), srs);

  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const std::string key32 = "0DXWjRcVkNhIGWkBOc5wzrXp3-Bh8g7YfBuJVPz8Yz4";  // 32 bytes, URL alphabet
  // Standard base64 with padding: 44 characters ending in one "=" give 32 bytes. The same value
  // fills all WireGuard key fields below.
  const std::string wg_key = "YNKlAykpEqZx4P32xuWGIKkwvD3FC43sRC2eQq0KmBE=";
  // Three groups: the a and b ids hold basic nodes, c1 to d3 add optional fields, and d4 and d5
  // have transports that cannot be written. Some fields come in two shapes on purpose: alpn as
  // "h2,http/1.1" and as a list, server_ports as "443,5000-6000" and as {"20000:30000"},
  // hop_interval as "30s" and as 15. Empty strings for sni, path and host_header must be tolerated
  // too. The ids matter, since the tags looked up at the end are "p-" plus the id.
  const ojson nodes = ojson::array({
      ojson{{"id", "a1"},
            {"type", "shadowsocks"},
            {"server", "192.0.2.1"},
            {"port", 8388},
            {"method", "aes-256-gcm"},
            {"password", "pw"}},
      ojson{{"id", "a2"},
            {"type", "vmess"},
            {"server", "v.example"},
            {"port", 443},
            {"uuid", uuid},
            {"alterId", 0},
            {"tls", true},
            {"sni", ""},
            {"transport", "ws"},
            {"path", ""},
            {"host_header", ""}},
      ojson{{"id", "a3"},
            {"type", "vless"},
            {"server", "192.0.2.3"},
            {"port", 443},
            {"uuid", uuid},
            {"flow", "xtls-rprx-vision"},
            {"reality", true},
            {"reality_pbk", key32},
            {"reality_sid", "ab12"},
            {"sni", "www.example.com"}},
      ojson{{"id", "a4"},
            {"type", "trojan"},
            {"server", "192.0.2.4"},
            {"port", 443},
            {"password", "pw"},
            {"tls", false},
            {"sni", ""}},
      ojson{{"id", "a5"},
            {"type", "hysteria"},
            {"server", "192.0.2.5"},
            {"port", 443},
            {"password", "pw"},
            {"up_mbps", 20},
            {"down_mbps", 100},
            {"obfs_password", "ob"}},
      ojson{{"id", "a6"},
            {"type", "hysteria2"},
            {"server", "192.0.2.6"},
            {"port", 443},
            {"password", "pw"},
            {"obfs_password", "ob"}},
      ojson{{"id", "a7"}, {"type", "tuic"}, {"server", "192.0.2.7"}, {"port", 443}, {"uuid", uuid}, {"password", "pw"}},
      ojson{{"id", "a8"},
            {"type", "wireguard"},
            {"server", "192.0.2.8"},
            {"port", 51820},
            {"private_key", wg_key},
            {"reality_pbk", wg_key},
            {"sni", "10.0.0.2/32"}},
      ojson{
          {"id", "a9"}, {"type", "ssh"}, {"server", "192.0.2.9"}, {"port", 22}, {"username", "me"}, {"password", "pw"}},
      ojson{{"id", "b1"}, {"type", "anytls"}, {"server", "192.0.2.10"}, {"port", 443}, {"password", "pw"}},
      ojson{{"id", "b2"}, {"type", "shadowtls"}, {"server", "192.0.2.11"}, {"port", 443}, {"password", "pw"}},
      ojson{{"id", "b3"},
            {"type", "socks"},
            {"server", "192.0.2.12"},
            {"port", 1080},
            {"username", "u"},
            {"password", "p"}},
      ojson{{"id", "b4"}, {"type", "http"}, {"server", "192.0.2.13"}, {"port", 8080}},
      // The fields carried from links and documents, in every shape the translation writes.
      ojson{{"id", "c1"},
            {"type", "vmess"},
            {"server", "192.0.2.14"},
            {"port", 443},
            {"uuid", uuid},
            {"security", "aes-128-gcm"},
            {"tls", true},
            {"alpn", "h2,http/1.1"},
            {"fingerprint", "firefox"},
            {"transport", "ws"},
            {"path", "/ws?ed=2048"},
            {"host_header", "cdn.example"}},
      ojson{{"id", "c2"},
            {"type", "vless"},
            {"server", "192.0.2.15"},
            {"port", 80},
            {"uuid", uuid},
            {"transport", "httpupgrade"},
            {"path", "/up"},
            {"host_header", "h.example"}},
      ojson{{"id", "c3"},
            {"type", "vmess"},
            {"server", "192.0.2.16"},
            {"port", 80},
            {"uuid", uuid},
            {"transport", "http"},
            {"host_header", "a.example,b.example"}},
      ojson{{"id", "c4"},
            {"type", "trojan"},
            {"server", "192.0.2.17"},
            {"port", 443},
            {"password", "pw"},
            {"tls", true},
            {"insecure", true},
            {"transport", "grpc"},
            {"path", "TunService"},
            {"fingerprint", "safari"}},
      ojson{{"id", "c5"},
            {"type", "vless"},
            {"server", "192.0.2.18"},
            {"port", 443},
            {"uuid", uuid},
            {"tls", true},
            {"transport", "ws"},
            {"path", "/p"},
            {"max_early_data", 2048},
            {"early_data_header_name", "Sec-WebSocket-Protocol"}},
      ojson{{"id", "c6"},
            {"type", "hysteria2"},
            {"server", "192.0.2.19"},
            {"port", 443},
            {"password", "pw"},
            {"alpn", "h3"},
            {"obfs", "salamander"},
            {"obfs_password", "ob"},
            {"up_mbps", 30},
            {"down_mbps", 200},
            {"server_ports", "443,5000-6000"},
            {"hop_interval", "30s"}},
      ojson{{"id", "c7"},
            {"type", "hysteria"},
            {"server", "192.0.2.20"},
            {"port", 443},
            {"password", "pw"},
            {"up_mbps", 10},
            {"down_mbps", 50},
            {"server_ports", {"20000:30000"}},
            {"hop_interval", 15}},
      ojson{{"id", "c8"},
            {"type", "shadowsocks"},
            {"server", "192.0.2.21"},
            {"port", 8388},
            {"method", "aes-128-gcm"},
            {"password", "pw"},
            {"plugin", "simple-obfs"},
            {"plugin_opts", "obfs=http;obfs-host=a.example"}},
      ojson{{"id", "c9"},
            {"type", "shadowsocks"},
            {"server", "192.0.2.22"},
            {"port", 443},
            {"method", "aes-256-gcm"},
            {"password", "pw"},
            {"plugin", "v2ray-plugin"},
            {"plugin_opts", "mode=websocket;host=a.example;path=/ws;tls"}},
      ojson{{"id", "d1"},
            {"type", "tuic"},
            {"server", "192.0.2.23"},
            {"port", 443},
            {"uuid", uuid},
            {"password", "pw"},
            {"congestion_control", "bbr"},
            {"udp_relay_mode", "quic"},
            {"alpn", "h3"}},
      ojson{{"id", "d2"},
            {"type", "anytls"},
            {"server", "192.0.2.24"},
            {"port", 443},
            {"password", "pw"},
            {"alpn", {"h2", "http/1.1"}}},
      ojson{{"id", "d3"},
            {"type", "wireguard"},
            {"server", "192.0.2.25"},
            {"port", 51820},
            {"private_key", wg_key},
            {"reality_pbk", wg_key},
            {"pre_shared_key", wg_key},
            {"reserved", {1, 2, 3}},
            {"mtu", 1280},
            {"wg_local", {"172.16.0.2/32", "fd01::2/128"}}},
      // Not written: the core has no form for these.
      ojson{{"id", "d4"},
            {"type", "vless"},
            {"server", "192.0.2.26"},
            {"port", 443},
            {"uuid", uuid},
            {"transport", "xhttp"},
            {"unusable", "不支持的传输方式：xhttp"}},
      ojson{{"id", "d5"},
            {"type", "vmess"},
            {"server", "192.0.2.27"},
            {"port", 443},
            {"uuid", uuid},
            {"transport", "kcp"}},
  });
  const struct {
    const char* name;
    // Gives just the keys a variant cares about. The first entry sets nothing but the two ports,
    // so it exercises what build_config assumes for missing keys.
    ojson settings;
  } variants[] = {
      {"all groups on", ojson{{"mixed_port", test::free_port()}, {"api_port", test::free_port()}}},
      {"direct mode, tun", ojson{{"mixed_port", test::free_port()},
                                 {"api_port", test::free_port()},
                                 {"rule_mode", "direct"},
                                 {"tun_mode", true}}},
      {"groups off",
       ojson{{"mixed_port", test::free_port()},
             {"api_port", test::free_port()},
             {"rules", {{"ads", false}, {"cn_direct", false}, {"streaming", false}, {"privacy", false}}}}},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    ConfigOptions options;
    // Must point at the folder filled above, where the rule-set files are.
    options.resource_dir = res.path();
    // "a3" is the selected node, and the last assertion expects it to come back as the tag p-a3.
    const ojson cfg = build_config(nodes, v.settings, "a3", options);
    // One path reused by all variants; write_file replaces the earlier content.
    const auto file = res.path() / "run-config.json";
    // Writes the text made by config_text instead of dumping the JSON here, so that function's
    // output is what gets checked.
    write_file(file, config_text(cfg));
    const auto check = test::run_standin({"check", "-c", test::path_utf8(file)});
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_EQ(check.out + check.err, "");
  }

  // Such a configuration also starts, and its controller knows every node and the selector's choice.
  ConfigOptions options;
  options.resource_dir = res.path();
  // Built again from the first variant, because the configurations in the loop are gone once each
  // pass ends.
  const ojson cfg = build_config(nodes, variants[0].settings, "a3", options);
  test::StandinCore core(cfg);
  // Fatal, since the request below needs a running controller.
  ASSERT_TRUE(core.ready());
  const std::string api = cfg["experimental"]["clash_api"]["external_controller"].get<std::string>();
  // value() falls back to an empty string if the configuration has no secret, where a plain lookup
  // would not give a usable result.
  const std::string secret = cfg["experimental"]["clash_api"].value("secret", std::string());
  const auto r = test::http_request("GET", "http://" + api + "/proxies", "Bearer " + secret);
  // The body is parsed next, so an error answer has to stop the test here.
  ASSERT_EQ(r.status, 200);
  const ojson proxies = ojson::parse(r.body)["proxies"];
  // Checks both directions: a node with no reason against it must be listed by the controller, and
  // one with a reason must be absent. This keeps unusable_reason and build_config in agreement, so
  // a node reported as usable cannot silently go missing.
  for (const auto& node : nodes) {
    const bool written = unusable_reason(node).empty();
    EXPECT_EQ(proxies.contains("p-" + node["id"].get<std::string>()), written) << node["id"];
  }
  // A WireGuard node has to be written as an endpoint, since the outbound form is refused in the
  // fault table. It must still show up among the proxies.
  EXPECT_EQ(proxies["p-a8"]["type"], "WireGuard");
  // The id given to build_config has reached the running selector as its current choice.
  EXPECT_EQ(proxies["select"]["now"], "p-a3");
}

}  // namespace
}  // namespace orvane
