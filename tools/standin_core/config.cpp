// Decoding and construction checks of the stand-in core: the faults the real core reports for the
// configurations our client writes, in the real core's words and order (decode, then router, DNS,
// endpoints, inbounds, outbounds, controller; start-time faults only in `run`).
#include <algorithm>
#include <cctype>
#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "rule_set_check.h"
#include "standin.h"

namespace orvane::standin {

using ojson = nlohmann::ordered_json;

namespace {

// The operating system's error text as Go prints it (lower case).
std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory" and capitals further on stay. The cast to unsigned char is needed because
  // std::tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// ---- Go-style decoding helpers -------------------------------------------------------------------

std::string json_kind(const ojson& v) {
  // is_number() covers signed, unsigned and floating values alike, so what reaches the last return
  // is a null. The words are the ones type_error puts into the decoder's message.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "null";
}

// Never returns, which lets callers read the value as the right type straight after their test.
// The path goes in front of the text, so a nested fault names its full position, such as
// "outbounds[0].tls.alpn".
[[noreturn]] void type_error(const std::string& path, const ojson& v, const std::string& go_type) {
  std::string kind = json_kind(v);
  // The digits are added only when a number was possible but does not fit: 70000 for a port reads
  // "number 70000 into Go value of type uint16", while 5 given for a string field reads just
  // "number".
  if (v.is_number() && go_type != "string" && go_type != "bool") kind = "number " + v.dump();
  throw ConfigError(path + ": json: cannot unmarshal " + kind + " into Go value of type " + go_type);
}

// The rules behind these kinds are in check_kind. Two of them take more than one JSON shape:
// str_list accepts a lone string, and duration accepts a whole number as well as Go duration text.
// With any, whoever declares the field must check its shape elsewhere if it matters.
enum class Kind { str, u16, integer, boolean, str_list, object, duration, any };

// The name is a bare pointer, so it must point at a string literal or other storage that outlives
// the tables; check_fields compares it by content, not by address.
struct Field {
  const char* name;
  Kind kind;
};

using Fields = std::vector<Field>;

// Shared by the outbound, endpoint and DNS server tables, which copy these entries through join.
// Those tables are function-local statics filled on their first call, so this vector, built at
// program start, is ready by then as long as nothing loads a configuration during static
// initialisation.
const Fields k_dial_fields = {
    {"detour", Kind::str},
    {"bind_interface", Kind::str},
    {"inet4_bind_address", Kind::str},
    {"inet6_bind_address", Kind::str},
    {"bind_address_no_port", Kind::boolean},
    {"protect_path", Kind::str},
    {"routing_mark", Kind::any},
    {"reuse_addr", Kind::boolean},
    {"netns", Kind::str},
    {"connect_timeout", Kind::duration},
    {"tcp_fast_open", Kind::boolean},
    {"tcp_multi_path", Kind::boolean},
    {"disable_tcp_keep_alive", Kind::boolean},
    {"tcp_keep_alive", Kind::duration},
    {"tcp_keep_alive_interval", Kind::duration},
    {"udp_fragment", Kind::boolean},
    {"domain_resolver", Kind::any},
    {"network_strategy", Kind::str},
    {"network_type", Kind::any},
    {"fallback_network_type", Kind::any},
    {"fallback_delay", Kind::duration},
    {"domain_strategy", Kind::str},
};
const Fields k_server_fields = {{"server", Kind::str}, {"server_port", Kind::u16}};

// Copies the shared parts first and the type's own fields after them. check_fields takes the first
// entry with a matching name, so if a name stood in both, the shared kind would win. The result
// owns its entries and does not depend on the parts afterwards.
Fields join(std::initializer_list<const Fields*> parts, Fields own) {
  Fields all;
  for (const Fields* p : parts) all.insert(all.end(), p->begin(), p->end());
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// Checks one value against its kind; throws the decoder's error.
void check_kind(const ojson& v, Kind kind, const std::string& path) {
  if (v.is_null()) return;  // Go leaves the field unset
  switch (kind) {
    case Kind::str:
      if (!v.is_string()) type_error(path, v, "string");
      break;
    case Kind::u16:
      // The integer test must come first, as get() on a string would throw a JSON library error
      // instead of the decoder's text. 443 passes; 443.0 is a floating value and fails, as do -1
      // and 65536. An unsigned value too big for long long turns negative in the conversion and is
      // refused by the lower bound.
      if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 65535) type_error(path, v, "uint16");
      break;
    case Kind::integer:
      if (!v.is_number_integer()) type_error(path, v, "int");
      break;
    case Kind::boolean:
      if (!v.is_boolean()) type_error(path, v, "bool");
      break;
    case Kind::str_list:
      if (v.is_string()) break;  // a single value stands for a one-element list
      if (!v.is_array()) type_error(path, v, "[]string");
      // The position is added to the path, so a bad second entry is told as "alpn[1]". A null
      // inside the list is refused here, although a null in place of the whole field was let
      // through above.
      for (std::size_t i = 0; i < v.size(); ++i)
        if (!v[i].is_string()) type_error(path + "[" + std::to_string(i) + "]", v[i], "string");
      break;
    case Kind::object:
      if (!v.is_object()) type_error(path, v, "map[string]interface {}");
      break;
    case Kind::duration: {
      // The parsed length is thrown away, since this step only proves that the text is valid;
      // outbound_model parses the text again for the durations it keeps.
      std::int64_t ms = 0;
      // A bare whole number passes as a duration. A fraction such as 1.5 is not an integer, falls
      // to the string test and ends in a type error.
      if (v.is_number_integer()) break;
      if (!v.is_string()) type_error(path, v, "string");
      if (!parse_go_duration(v.get<std::string>(), ms))
        throw ConfigError(path + ": time: invalid duration \"" + v.get<std::string>() + "\"");
      break;
    }
    case Kind::any:
      break;
  }
}

// Decodes an object against its known fields in document order: the first unknown field or value
// of the wrong type ends the decode.
void check_fields(const ojson& obj, const std::string& path, const Fields& fields,
                  const std::set<std::string>& skip = {"type", "tag"}) {
  // The ordered JSON type keeps the keys as the file has them, which decides the fault that is
  // told when an object has several. With a plain sorted json object the first fault would follow
  // the alphabet instead.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    // Skipped keys are not checked for their kind either, so callers that keep the default skip
    // set test "type" and "tag" themselves, as decode_nodes and decode_dns do. Objects where these
    // two names mean nothing pass an empty set, which makes them unknown fields.
    if (skip.count(key)) continue;
    const std::string at = path.empty() ? key : path + "." + key;
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return key == x.name; });
    if (f == fields.end()) throw ConfigError(at + ": json: unknown field \"" + key + "\"");
    check_kind(it.value(), f->kind, at);
  }
}

// A null is not an object and fails here with the kind "null". Sections that may be null, such as
// log and dns, therefore return before they call this.
void require_object(const ojson& v, const std::string& path, const std::string& go_type) {
  if (!v.is_object()) type_error(path, v, go_type);
}

std::string str_or(const ojson& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  // The fallback stands for an absent key, a null or a value of another type, but not for an empty
  // string, which is returned as it is. Callers that want a default for empty text too must test
  // again, as outbound_model does for the URL.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::vector<std::string> str_list(const ojson& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  // Mirrors check_kind, where a lone string counts as a list of one. An empty string thus gives a
  // list with one empty entry, not an empty list.
  if (it->is_string()) return {it->get<std::string>()};
  if (it->is_array())
    for (const auto& x : *it)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// False for an absent key, a null and a value that is not a boolean, so 1 or "true" does not
// switch anything on. The TLS checks rely on this to treat an object without "enabled" as off.
bool truthy(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool is_ip_literal(const std::string& host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string::npos) return true;  // IPv6
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// ---- field tables per type -------------------------------------------------------------------

const std::map<std::string, Fields>& outbound_fields() {
  // Built once and returned by reference, so an iterator from one call can be compared with end()
  // from another, as decode_outbound_options does. An empty list, as for block, still allows
  // "type" and "tag" but nothing else. Kind::object proves only the outer shape; the insides of
  // tls, transport and the hysteria2 obfs are checked by the decode functions of Loader.
  static const std::map<std::string, Fields> table = {
      {"direct",
       join({&k_dial_fields},
            {{"override_address", Kind::str}, {"override_port", Kind::u16}, {"proxy_protocol", Kind::integer}})},
      {"block", {}},
      {"socks", join({&k_dial_fields, &k_server_fields}, {{"version", Kind::str},
                                                          {"username", Kind::str},
                                                          {"password", Kind::str},
                                                          {"network", Kind::str},
                                                          {"udp_over_tcp", Kind::any}})},
      {"http", join({&k_dial_fields, &k_server_fields}, {{"username", Kind::str},
                                                         {"password", Kind::str},
                                                         {"path", Kind::str},
                                                         {"headers", Kind::object},
                                                         {"tls", Kind::object}})},
      {"shadowsocks", join({&k_dial_fields, &k_server_fields}, {{"method", Kind::str},
                                                                {"password", Kind::str},
                                                                {"plugin", Kind::str},
                                                                {"plugin_opts", Kind::str},
                                                                {"network", Kind::str},
                                                                {"udp_over_tcp", Kind::any},
                                                                {"multiplex", Kind::object}})},
      {"vmess", join({&k_dial_fields, &k_server_fields}, {{"uuid", Kind::str},
                                                          {"security", Kind::str},
                                                          {"alter_id", Kind::integer},
                                                          {"global_padding", Kind::boolean},
                                                          {"authenticated_length", Kind::boolean},
                                                          {"network", Kind::str},
                                                          {"tls", Kind::object},
                                                          {"packet_encoding", Kind::str},
                                                          {"multiplex", Kind::object},
                                                          {"transport", Kind::object}})},
      {"vless", join({&k_dial_fields, &k_server_fields}, {{"uuid", Kind::str},
                                                          {"flow", Kind::str},
                                                          {"network", Kind::str},
                                                          {"tls", Kind::object},
                                                          {"multiplex", Kind::object},
                                                          {"transport", Kind::object},
                                                          {"packet_encoding", Kind::str}})},
      {"trojan", join({&k_dial_fields, &k_server_fields}, {{"password", Kind::str},
                                                           {"network", Kind::str},
                                                           {"tls", Kind::object},
                                                           {"multiplex", Kind::object},
                                                           {"transport", Kind::object}})},
      {"hysteria", join({&k_dial_fields, &k_server_fields}, {{"server_ports", Kind::str_list},
                                                             {"hop_interval", Kind::duration},
                                                             {"up", Kind::str},
                                                             {"up_mbps", Kind::integer},
                                                             {"down", Kind::str},
                                                             {"down_mbps", Kind::integer},
                                                             {"obfs", Kind::str},
                                                             {"auth", Kind::any},
                                                             {"auth_str", Kind::str},
                                                             {"recv_window_conn", Kind::integer},
                                                             {"recv_window", Kind::integer},
                                                             {"disable_mtu_discovery", Kind::boolean},
                                                             {"network", Kind::str},
                                                             {"tls", Kind::object}})},
      {"hysteria2", join({&k_dial_fields, &k_server_fields}, {{"server_ports", Kind::str_list},
                                                              {"hop_interval", Kind::duration},
                                                              {"up_mbps", Kind::integer},
                                                              {"down_mbps", Kind::integer},
                                                              {"obfs", Kind::object},
                                                              {"password", Kind::str},
                                                              {"network", Kind::str},
                                                              {"tls", Kind::object},
                                                              {"brutal_debug", Kind::boolean}})},
      {"tuic", join({&k_dial_fields, &k_server_fields}, {{"uuid", Kind::str},
                                                         {"password", Kind::str},
                                                         {"congestion_control", Kind::str},
                                                         {"udp_relay_mode", Kind::str},
                                                         {"udp_over_stream", Kind::boolean},
                                                         {"zero_rtt_handshake", Kind::boolean},
                                                         {"heartbeat", Kind::duration},
                                                         {"network", Kind::str},
                                                         {"tls", Kind::object}})},
      {"ssh", join({&k_dial_fields, &k_server_fields}, {{"user", Kind::str},
                                                        {"password", Kind::str},
                                                        {"private_key", Kind::any},
                                                        {"private_key_path", Kind::str},
                                                        {"private_key_passphrase", Kind::str},
                                                        {"host_key", Kind::str_list},
                                                        {"host_key_algorithms", Kind::str_list},
                                                        {"client_version", Kind::str}})},
      {"anytls", join({&k_dial_fields, &k_server_fields}, {{"password", Kind::str},
                                                           {"idle_session_check_interval", Kind::duration},
                                                           {"idle_session_timeout", Kind::duration},
                                                           {"min_idle_session", Kind::integer},
                                                           {"tls", Kind::object}})},
      {"shadowtls", join({&k_dial_fields, &k_server_fields},
                         {{"version", Kind::integer}, {"password", Kind::str}, {"tls", Kind::object}})},
      {"selector",
       {{"outbounds", Kind::str_list}, {"default", Kind::str}, {"interrupt_exist_connections", Kind::boolean}}},
      {"urltest",
       {{"outbounds", Kind::str_list},
        {"url", Kind::str},
        {"interval", Kind::duration},
        {"tolerance", Kind::u16},
        {"idle_timeout", Kind::duration},
        {"interrupt_exist_connections", Kind::boolean}}},
  };
  return table;
}

// The TLS object of outbounds, and the objects nested in it (checked separately).
const Fields& outbound_tls_fields() {
  // For ech, utls and reality this table proves only that they are objects; their own keys are
  // listed in decode_tls, so a new nested option has to be added there.
  static const Fields fields = {
      {"enabled", Kind::boolean},
      {"disable_sni", Kind::boolean},
      {"server_name", Kind::str},
      {"insecure", Kind::boolean},
      {"alpn", Kind::str_list},
      {"min_version", Kind::str},
      {"max_version", Kind::str},
      {"cipher_suites", Kind::str_list},
      {"curve_preferences", Kind::str_list},
      {"certificate", Kind::str_list},
      {"certificate_path", Kind::str},
      {"certificate_public_key_sha256", Kind::str_list},
      {"client_certificate", Kind::str_list},
      {"client_certificate_path", Kind::str},
      {"client_key", Kind::str_list},
      {"client_key_path", Kind::str},
      {"fragment", Kind::boolean},
      {"fragment_fallback_delay", Kind::duration},
      {"record_fragment", Kind::boolean},
      {"kernel_tx", Kind::boolean},
      {"kernel_rx", Kind::boolean},
      {"ech", Kind::object},
      {"utls", Kind::object},
      {"reality", Kind::object},
  };
  return fields;
}

// V2Ray transports by type (the `type` key itself is checked apart).
const std::map<std::string, Fields>& transport_fields() {
  // Looked up by the transport's type in decode_transport, which skips only the "type" key. The
  // empty quic entry therefore admits a transport that consists of its type alone.
  static const std::map<std::string, Fields> table = {
      {"http",
       {{"host", Kind::str_list},
        {"path", Kind::str},
        {"method", Kind::str},
        {"headers", Kind::object},
        {"idle_timeout", Kind::duration},
        {"ping_timeout", Kind::duration}}},
      {"ws",
       {{"path", Kind::str},
        {"headers", Kind::object},
        {"max_early_data", Kind::integer},
        {"early_data_header_name", Kind::str}}},
      {"quic", {}},
      {"grpc",
       {{"service_name", Kind::str},
        {"idle_timeout", Kind::duration},
        {"ping_timeout", Kind::duration},
        {"permit_without_stream", Kind::boolean}}},
      {"httpupgrade", {{"host", Kind::str}, {"path", Kind::str}, {"headers", Kind::object}}},
  };
  return table;
}

const Fields& wireguard_endpoint_fields() {
  // peers is left open here because one entry of it needs a table of its own;
  // decode_endpoint_options checks that it is an array and takes the entries one by one.
  static const Fields fields = join({&k_dial_fields}, {{"system", Kind::boolean},
                                                       {"name", Kind::str},
                                                       {"mtu", Kind::integer},
                                                       {"address", Kind::str_list},
                                                       {"private_key", Kind::str},
                                                       {"listen_port", Kind::u16},
                                                       {"peers", Kind::any},
                                                       {"udp_timeout", Kind::duration},
                                                       {"workers", Kind::integer}});
  return fields;
}

const Fields& wireguard_peer_fields() {
  // Used with an empty skip set, so "type" or "tag" inside a peer is an unknown field. The peer's
  // address is a single string, while allowed_ips takes a string or a list.
  static const Fields fields = {{"address", Kind::str},          {"port", Kind::u16},
                                {"public_key", Kind::str},       {"pre_shared_key", Kind::str},
                                {"allowed_ips", Kind::str_list}, {"persistent_keepalive_interval", Kind::integer},
                                {"reserved", Kind::any}};
  return fields;
}

// Types the real core knows but whose options the stand-in does not check field by field.
const std::set<std::string> k_unchecked_outbound_types = {"tor", "naive"};

const std::map<std::string, Fields>& dns_server_fields() {
  // Must stand before the table, which copies it for udp and tcp and passes its address to join
  // for the others. Function-local statics are initialised in the order written.
  static const Fields remote = join({&k_dial_fields, &k_server_fields}, {});
  static const std::map<std::string, Fields> table = {
      {"local", join({&k_dial_fields}, {{"prefer_go", Kind::boolean}})},
      {"hosts", {{"path", Kind::str_list}, {"predefined", Kind::object}}},
      {"udp", remote},
      {"tcp", remote},
      {"tls", join({&remote}, {{"tls", Kind::object}})},
      {"quic", join({&remote}, {{"tls", Kind::object}})},
      {"https", join({&remote}, {{"path", Kind::str}, {"headers", Kind::object}, {"tls", Kind::object}})},
      {"h3", join({&remote}, {{"path", Kind::str}, {"headers", Kind::object}, {"tls", Kind::object}})},
      {"dhcp", join({&k_dial_fields}, {{"interface", Kind::str}})},
      {"fakeip", {{"inet4_range", Kind::str}, {"inet6_range", Kind::str}}},
      {"tailscale", {{"endpoint", Kind::str}, {"accept_default_resolvers", Kind::boolean}}},
      {"resolved", {{"service", Kind::str}, {"accept_default_resolvers", Kind::boolean}}},
  };
  return table;
}

// decode_inbounds applies these to mixed, socks and http inbounds, together with the few keys
// those three share.
const Fields k_listen_fields = {
    {"listen", Kind::str},
    {"listen_port", Kind::u16},
    {"tcp_fast_open", Kind::boolean},
    {"tcp_multi_path", Kind::boolean},
    {"udp_fragment", Kind::boolean},
    {"udp_timeout", Kind::duration},
    {"detour", Kind::str},
    {"sniff", Kind::boolean},
    {"sniff_override_destination", Kind::boolean},
    {"sniff_timeout", Kind::duration},
    {"domain_strategy", Kind::str},
    {"udp_disable_domain_unmapping", Kind::boolean},
    {"bind_interface", Kind::str},
    {"routing_mark", Kind::any},
    {"reuse_addr", Kind::boolean},
    {"netns", Kind::str},
    {"disable_tcp_keep_alive", Kind::boolean},
    {"tcp_keep_alive", Kind::duration},
    {"tcp_keep_alive_interval", Kind::duration},
};

// A name in this set is enough to be accepted as an inbound type. Of these, only mixed, socks and
// http have their fields checked in decode_inbounds.
const std::set<std::string> k_inbound_types = {"mixed",    "socks",       "http",  "tun",       "direct", "redirect",
                                               "tproxy",   "shadowsocks", "vmess", "vless",     "trojan", "naive",
                                               "hysteria", "hysteria2",   "tuic",  "shadowtls", "anytls"};

// The spelling of a name matters beyond the lookup: check_shadowsocks takes the prefix "2022-" as
// the sign that the password is a base64 key of fixed length.
const std::string k_shadowsocks_methods[] = {"none",
                                             "aes-128-gcm",
                                             "aes-192-gcm",
                                             "aes-256-gcm",
                                             "chacha20-ietf-poly1305",
                                             "xchacha20-ietf-poly1305",
                                             "2022-blake3-aes-128-gcm",
                                             "2022-blake3-aes-256-gcm",
                                             "2022-blake3-chacha20-poly1305",
                                             "aes-128-ctr",
                                             "aes-192-ctr",
                                             "aes-256-ctr",
                                             "aes-128-cfb",
                                             "aes-192-cfb",
                                             "aes-256-cfb",
                                             "rc4-md5",
                                             "chacha20-ietf",
                                             "xchacha20"};

// ---- credentials ------------------------------------------------------------------------------

// Go's base64 decoder: the byte offset of the first fault, or -1 when `text` decodes; `out_len`
// receives the decoded length.
long base64_fault(const std::string& text, bool url_alphabet, bool padded, std::size_t& out_len) {
  static const std::string std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const std::string url_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string& alpha = url_alphabet ? url_alpha : std_alpha;
  std::size_t n = text.size();
  // Counts the characters in front of the trailing '=' signs. Without padding it stays at the full
  // length, so an '=' there is met in the alphabet loop and reported as a bad character.
  std::size_t data = n;
  if (padded) {
    while (data > 0 && text[data - 1] == '=') --data;
    // At most two '=' are possible, and the fault is the third one: "AAA===" has data = 3 and
    // reports offset 5.
    if (n - data > 2) return static_cast<long>(data + 2);
  }
  for (std::size_t i = 0; i < data; ++i)
    if (alpha.find(text[i]) == std::string::npos) return static_cast<long>(i);
  // Reports where the incomplete group of four begins: six characters give 6 - 6 % 4 = 4. After
  // this test, with at most two '=' signs, data % 4 is 0, 2 or 3, which the length formula below
  // depends on.
  if (padded && n % 4 != 0) return static_cast<long>(n - n % 4);  // the incomplete last quantum
  // A single left-over character carries only six bits, less than a byte, so five characters fail
  // at offset 4. Two or three left over are fine.
  if (!padded && data % 4 == 1) return static_cast<long>(data - 1);
  // Full groups give three bytes, and a rest of two or three characters gives one or two more. A
  // padded 16-byte key has 24 characters with data = 22: 5 * 3 + 1 = 16. An unpadded 32-byte key
  // has 43: 10 * 3 + 2 = 32. out_len is written only here, so it keeps the caller's value after a
  // fault; empty text decodes to length 0.
  out_len = data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1);
  return -1;
}

void check_uuid(const std::string& text) {
  std::string hex;
  const std::size_t n = text.size();
  // Two spellings are accepted, 36 characters with dashes and 32 bare hex digits. All other
  // lengths, including 0 for an absent id, end in the length error at the bottom, which quotes the
  // text.
  if (n == 36) {
    for (std::size_t i = 0; i < n; ++i) {
      // The groups are 8-4-4-4-12 digits, which puts the dashes at 8, 13, 18 and 23. At these
      // places nothing but a dash is accepted, and everywhere else nothing but a hex digit, so a
      // shifted dash fails in either case.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
        throw std::runtime_error("invalid uuid: uuid: invalid UUID format");
    }
    return;
  }
  if (n == 32) {
    for (char c : text)
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        throw std::runtime_error("invalid uuid: uuid: invalid UUID format");
    return;
  }
  throw std::runtime_error("invalid uuid: uuid: incorrect UUID length " + std::to_string(n) + " in string \"" + text +
                           "\"");
}

void check_shadowsocks(const ojson& o) {
  const std::string method = str_or(o, "method");
  const std::string password = str_or(o, "password");
  // The method is judged before the password, so an entry with both wrong is told about its
  // method. An absent method reads as an empty name, which is not in the list.
  if (std::find(std::begin(k_shadowsocks_methods), std::end(k_shadowsocks_methods), method) ==
      std::end(k_shadowsocks_methods))
    throw std::runtime_error("unknown method: " + method);
  // Must come before the password test, because this method is accepted without one.
  if (method == "none") return;
  if (password.empty()) throw std::runtime_error("missing password");
  if (method.rfind("2022-", 0) == 0) {
    // The digits in the method's name give the key size for AES-128, 16 bytes; the two other 2022
    // methods take 32. In padded base64 that is 24 and 44 characters.
    const std::size_t required = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
    std::stringstream keys(password);
    std::string key;
    // The password may hold several keys joined by ':', and all of them must decode to the
    // required size. An empty key between two colons decodes to 0 bytes and fails on its length,
    // while a single trailing colon adds no further key, because getline then finds nothing left
    // to read.
    while (std::getline(keys, key, ':')) {
      std::size_t len = 0;
      const long bad = base64_fault(key, false, true, len);
      if (bad >= 0) throw std::runtime_error("decode key: illegal base64 data at input byte " + std::to_string(bad));
      if (len != required)
        throw std::runtime_error("bad key length, required " + std::to_string(required) + ", got " +
                                 std::to_string(len));
    }
  }
}

// The TLS object's constructor faults: uTLS (required by REALITY, a known fingerprint), then the
// REALITY key and short id.
void check_tls(const ojson& o) {
  auto tls = o.find("tls");
  // With TLS absent or off nothing below is looked at, so a bad fingerprint or key in a disabled
  // object raises no fault. Types that cannot do without TLS are caught earlier by require_tls.
  if (tls == o.end() || !tls->is_object() || !truthy(*tls, "enabled")) return;
  auto utls = tls->find("utls");
  const bool utls_on = utls != tls->end() && utls->is_object() && truthy(*utls, "enabled");
  auto reality = tls->find("reality");
  const bool reality_on = reality != tls->end() && reality->is_object() && truthy(*reality, "enabled");
  // Comes first, so a REALITY object without uTLS is told about that and not about its key.
  if (reality_on && !utls_on) throw std::runtime_error("uTLS is required by reality client");
  if (utls_on) {
    static const std::set<std::string> fingerprints = {"",   "chrome", "firefox", "edge",   "safari",    "360",
                                                       "qq", "ios",    "android", "random", "randomized"};
    // An absent fingerprint reads as the empty string, which is in the set above and therefore
    // accepted.
    const std::string fingerprint = str_or(*utls, "fingerprint");
    if (!fingerprints.count(fingerprint)) throw std::runtime_error("unknown uTLS fingerprint: " + fingerprint);
  }
  if (!reality_on) return;
  std::size_t len = 0;
  const std::string key = str_or(*reality, "public_key");
  // REALITY keys use the URL alphabet without padding, unlike the Shadowsocks and WireGuard keys
  // in this code: '+', '/' and '=' are faults here. A 32-byte key has 43 characters. An absent key
  // decodes to length 0 and is refused by the length test that follows.
  const long bad = base64_fault(key, true, false, len);
  if (bad >= 0) throw std::runtime_error("decode public_key: illegal base64 data at input byte " + std::to_string(bad));
  if (len != 32) throw std::runtime_error("invalid public_key");
  const std::string sid = str_or(*reality, "short_id");
  // The id is at most eight bytes written as hex, hence up to 16 digits and an even count:
  // "0123abcd" passes, "abc" fails. An empty or absent id passes all three tests.
  if (sid.size() > 16 || sid.size() % 2 != 0 ||
      !std::all_of(sid.begin(), sid.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    throw std::runtime_error("decode short_id: encoding/hex: invalid byte or length in \"" + sid + "\"");
}

// Port-hopping ranges "from:to" (either side may be left out), as the QUIC protocols read them.
void check_server_ports(const ojson& o) {
  auto is_port = [](const std::string& text) {
    // The length limit and the digit loop must come before std::stoul, which throws on text that
    // is not a number or is too large. With five digits at most, 65535 passes and 70000 is refused
    // by value.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
      if (c < '0' || c > '9') return false;
    return std::stoul(text) <= 65535;
  };
  for (const std::string& range : str_list(o, "server_ports")) {
    // The range is cut at the first colon only, so "1:2:3" has the right side "2:3", which is_port
    // refuses. A single port such as "443" has no colon and is refused as a range.
    const std::size_t colon = range.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad port range: " + range);
    // An empty side is open and skips the port test: "20000:30000", ":30000" and "20000:" all
    // pass. The left side is tested first, so it is the one named when both are bad.
    for (const std::string& side : {range.substr(0, colon), range.substr(colon + 1)})
      if (!side.empty() && !is_port(side))
        throw std::runtime_error("bad port range: " + range + ": strconv.ParseUint: parsing \"" + side +
                                 "\": invalid syntax");
  }
}

// SIP003 plugin options, "key=value;key2": backslash escapes the next character.
std::map<std::string, std::string> sip003_options(const std::string& text) {
  std::map<std::string, std::string> out;
  std::string key, value;
  bool in_value = false;
  // Stores the option collected so far and resets the state for the next one. Empty pieces, as in
  // ";;", store nothing, a key without '=' gets an empty value, and a repeated key keeps its last
  // value. "mode=quic;tls" gives mode = "quic" and tls = "".
  auto flush = [&] {
    if (!key.empty() || in_value) out[key] = value;
    key.clear();
    value.clear();
    in_value = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Takes the next character and leaves the chain, so an escaped ';' or '=' is added to the text
    // instead of ending the key or the option. A backslash at the very end has nothing to escape
    // and is kept as a character.
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
    } else if (c == ';') {
      flush();
      continue;
    } else if (c == '=' && !in_value) {
      // Only the first '=' of an option separates; later ones fail the in_value test and become
      // part of the value, so "path=/a=b" keeps "/a=b".
      in_value = true;
      continue;
    }
    (in_value ? value : key).push_back(c);
  }
  // The last option has no ';' behind it and would be lost without this call. For empty text it
  // stores nothing.
  flush();
  return out;
}

// The two SIP003 plugins the core carries, and the modes each knows.
void check_plugin(const ojson& o) {
  const std::string plugin = str_or(o, "plugin");
  if (plugin.empty()) return;
  const auto opts = sip003_options(str_or(o, "plugin_opts"));
  // The fallback is for an absent key only. A key written without a value gives an empty string,
  // which is then refused as a mode or as a mux value.
  auto opt = [&](const char* key, const char* fallback) {
    auto it = opts.find(key);
    return it == opts.end() ? std::string(fallback) : it->second;
  };
  if (plugin == "obfs-local") {
    const std::string mode = opt("obfs", "http");
    if (mode != "http" && mode != "tls") throw std::runtime_error("unknown obfs mode " + mode);
  } else if (plugin == "v2ray-plugin") {
    const std::string mode = opt("mode", "websocket");
    if (mode != "websocket" && mode != "quic") throw std::runtime_error("v2ray-plugin: unknown mode: " + mode);
    const std::string mux = opt("mux", "1");
    // The mux count matters only to the websocket mode; in quic mode any text is accepted for it.
    // The empty test is needed because find_first_not_of finds nothing in an empty string and
    // would let it pass.
    if (mode == "websocket" && (mux.empty() || mux.find_first_not_of("0123456789") != std::string::npos))
      throw std::runtime_error("parse mux value: strconv.Atoi: parsing \"" + mux + "\": invalid syntax");
  } else {
    throw std::runtime_error("plugin not found: " + plugin);
  }
}

// An absent tls, a null and an object that is not enabled all give the same fault. check_tls
// returns silently in these cases, which is why the types that need TLS call this as well.
void require_tls(const ojson& o) {
  auto tls = o.find("tls");
  if (tls == o.end() || !tls->is_object() || !truthy(*tls, "enabled")) throw std::runtime_error("TLS required");
}

// Construction of one outbound: the faults its constructor reports (without the prefix), in the
// order the constructor meets them.
void construct_outbound(const ojson& o, const std::string& type) {
  static const std::set<std::string> tls_required = {"hysteria", "hysteria2", "tuic", "anytls"};
  // Runs before the type's other checks, so a tuic entry with neither TLS nor a valid uuid is told
  // about TLS. The faults from here on are plain runtime errors without a position; construct_list
  // adds it.
  if (tls_required.count(type)) require_tls(o);
  if (type == "shadowsocks") {
    check_shadowsocks(o);
    check_plugin(o);
  }
  if (type == "vmess") {
    // The empty string stands for an absent setting, which str_or returns as "".
    static const std::set<std::string> ok = {"",           "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305",
                                             "aes-128-ctr"};
    const std::string security = str_or(o, "security");
    if (!ok.count(security)) throw std::runtime_error("vmess: unsupported security type: " + security);
  }
  if (type == "vless") {
    const std::string flow = str_or(o, "flow");
    if (!flow.empty() && flow != "xtls-rprx-vision") throw std::runtime_error("unsupported flow: " + flow);
  }
  // Called for all types, as an outbound without an enabled TLS object passes at once. Its place
  // decides which fault wins: a bad vless flow is told before a TLS fault, a bad tuic uuid after
  // it.
  check_tls(o);
  if (type == "tuic") check_uuid(str_or(o, "uuid"));
  if (type == "hysteria2") {
    // Leaving obfs out is fine, but an object must have a password and then the one known type,
    // tested in that order.
    if (auto obfs = o.find("obfs"); obfs != o.end() && obfs->is_object()) {
      if (str_or(*obfs, "password").empty()) throw std::runtime_error("missing obfs password");
      if (str_or(*obfs, "type") != "salamander")
        throw std::runtime_error("unknown obfs type: " + str_or(*obfs, "type"));
    }
  }
  if (type == "hysteria") {
    // A speed counts as given when its text form is not empty or its Mbps number is above zero: up
    // = "100 Mbps" or up_mbps = 100 will do, while up_mbps = 0 alone is a missing speed.
    auto speed = [&](const char* text_key, const char* mbps_key) {
      auto mbps = o.find(mbps_key);
      return !str_or(o, text_key).empty() ||
             (mbps != o.end() && mbps->is_number_integer() && mbps->get<long long>() > 0);
    };
    if (!speed("up", "up_mbps")) throw std::runtime_error("missing upload speed");
    if (!speed("down", "down_mbps")) throw std::runtime_error("missing download speed");
  }
  if (type == "hysteria" || type == "hysteria2") check_server_ports(o);
  if (type == "selector" || type == "urltest") {
    // An absent list and an empty one both come back empty. Whether the named members exist is not
    // known yet, as it needs the whole outbound list; check_start looks at that.
    if (str_list(o, "outbounds").empty()) throw std::runtime_error("missing tags");
  }
}

// Its result is used in two ways: as the second text of a ConfigError when the old feature is
// refused, or as a warning when an environment variable permits it.
std::string deprecation(const std::string& feature, const std::string& link) {
  return feature +
         " is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for "
         "migration: " +
         link;
}

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string s = v;
  // These are the spellings that Go's strconv.ParseBool reads as true. An unset variable and all
  // other texts, "yes" among them, count as false.
  return s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "t" || s == "T";
}

// Row and column (1-based) of a byte offset, as the real decoder reports syntax faults.
std::string row_column(const std::string& text, std::size_t offset) {
  std::size_t row = 1, col = 1;
  // Counts bytes up to but not including the offset, so a tab or one byte of a UTF-8 sequence is
  // one column. For "{", a newline, two spaces and an "x" at offset 4 the result is row 2, column
  // 3. The second bound keeps an offset past the end from reading beyond the text.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++row;
      col = 1;
    } else {
      ++col;
    }
  }
  return "row " + std::to_string(row) + ", column " + std::to_string(col);
}

}  // namespace

bool parse_go_duration(const std::string& text, std::int64_t& ms) {
  // The only text accepted without a unit; "5" fails further down because its unit is empty.
  if (text == "0") {
    ms = 0;
    return true;
  }
  std::size_t i = 0;
  double total_ns = 0;
  bool any = false;
  // One round reads one number and its unit, so "1h30m" takes two: 3600e9 + 30 * 60e9 = 5.4e12 ns,
  // which is 5400000 ms. A sign is neither a digit nor a dot, so "-5s" fails in the first round.
  // When a round fails, ms keeps the caller's value.
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (start == i) return false;
    const double value = std::strtod(text.substr(start, i - start).c_str(), nullptr);
    std::size_t ustart = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
    // The unit runs up to the next digit or dot and must match as a whole. Microseconds may be
    // written "us" or with the micro sign, compared here as its two UTF-8 bytes.
    const std::string unit = text.substr(ustart, i - ustart);
    double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return false;
    total_ns += value * scale;
    any = true;
  }
  // The fraction is cut off, not rounded: "1500us" gives 1 ms and "500us" gives 0 while still
  // being valid.
  ms = static_cast<std::int64_t>(total_ns / 1e6);
  // False only for empty text, where the loop never ran; ms has been set to 0 by then.
  return any;
}

namespace {

// Reads one configuration file the way `check` does: decode every top-level key in document order
// (the first fault in the file is the one told), then construct in the real core's order.
class Loader {
 public:
  // Keeps a reference to the caller's warnings, so that vector must outlive the loader. load()
  // moves the finished configuration out at its end and is therefore meant to be called once per
  // object.
  Loader(const std::string& path, std::vector<std::string>& warnings)
      : path_(path), dp_("decode config at " + path + ": "), warnings_(warnings) {}

  Config load() {
    // read and parse stay outside the try block because they put the full prefix into their
    // messages themselves; inside it they would get the prefix twice.
    read();
    parse();
    try {
      decode();
      construct();
    } catch (const ConfigError& e) {
      // Decode faults carry the decode prefix; construction faults are returned as they are.
      const std::string what = e.what();
      // The two sorts of fault share one exception type and are told apart by the first words of
      // the message. A new construction fault must begin with one of these three texts, or it will
      // be reported as a decode fault. The duplicate tag fault from decode() matches none of them
      // and gets the prefix.
      const bool construction = what.rfind("initialize ", 0) == 0 || what.rfind("create clash-server", 0) == 0 ||
                                what.rfind("to continuing", 0) == 0;
      if (construction) throw;
      throw ConfigError(dp_ + what, e.error_line());
    }
    // A member is not moved by a plain return, so without std::move the whole configuration would
    // be copied.
    return std::move(cfg_);
  }

 private:
  // ---- reading ----

  void read() {
    // Going through u8string marks the bytes as UTF-8, so a path with non-ASCII letters opens on
    // Windows too, where a plain char path is read in the system's code page.
    std::ifstream in(std::filesystem::path(std::u8string(path_.begin(), path_.end())), std::ios::binary);
    if (!in) throw ConfigError("read config at " + path_ + ": open " + path_ + ": " + os_error_text(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
  }

  void parse() {
    // Tested before parsing so that an empty or blank file is told as "EOF" and not as a syntax
    // fault.
    if (text_.find_first_not_of(" \t\r\n") == std::string::npos) throw ConfigError(dp_ + "EOF");
    try {
      root_ = ojson::parse(text_);
    } catch (const ojson::parse_error& e) {
      // The library counts bytes from 1 and uses 0 when it has no position, hence the step back by
      // one. For "{x" the fault is byte 2, so offset 1, the 'x', at row 1, column 2. A file cut
      // short gives a byte behind the last one, which the next line reports as an unexpected end.
      const std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
      if (at >= text_.size()) throw ConfigError(dp_ + "unexpected end of JSON input");
      throw ConfigError(dp_ + "invalid character '" + std::string(1, text_[at]) +
                        "' looking for beginning of value: " + row_column(text_, at));
    }
    // type_error puts its own ": " behind the path, so the last two characters of the prefix are
    // taken off first.
    if (!root_.is_object()) type_error(dp_.substr(0, dp_.size() - 2), root_, "option._Options");
    // Being listed here only makes a key known. "$schema", "ntp", "certificate" and "services"
    // have no branch in decode(), so their contents are not examined.
    static const std::set<std::string> k_top = {"$schema",     "log",       "dns",         "ntp",
                                                "certificate", "endpoints", "inbounds",    "outbounds",
                                                "route",       "services",  "experimental"};
    for (auto it = root_.begin(); it != root_.end(); ++it)
      if (!k_top.count(it.key())) throw ConfigError(dp_ + it.key() + ": json: unknown field \"" + it.key() + "\"");
    dns_ = root_.value("dns", ojson::object());
    route_ = root_.value("route", ojson::object());
    // A key that is present but null comes back from value() as null, and calling value() on that
    // later would throw. The route is therefore turned into an empty object; dns stays null, and
    // decode_dns and construct_dns_rules test for it.
    if (route_.is_null()) route_ = ojson::object();
  }

  // ---- decoding ----

  void decode() {
    for (auto it = root_.begin(); it != root_.end(); ++it) {
      const std::string& key = it.key();
      if (key == "log")
        decode_log(it.value());
      else if (key == "dns")
        decode_dns();
      else if (key == "endpoints")
        decode_nodes("endpoints", true);
      else if (key == "outbounds")
        decode_nodes("outbounds", false);
      else if (key == "inbounds")
        decode_inbounds();
      else if (key == "route")
        decode_route();
      else if (key == "experimental")
        decode_experimental(it.value());
    }
    // Checked only now because endpoints and outbounds share one set of tags and may come in
    // either order in the file. An untagged entry takes part under its index. The check runs
    // before the reordering below, so the first repeat in document order is the one named.
    std::set<std::string> tags;
    for (const auto& o : cfg_.outbounds)
      if (!tags.insert(o.tag).second) throw ConfigError("duplicate outbound/endpoint tag: " + o.tag);
    // Listings show outbounds first, then endpoints.
    std::stable_partition(cfg_.outbounds.begin(), cfg_.outbounds.end(), [](const Outbound& o) { return !o.endpoint; });
  }

  void decode_log(const ojson& log) {
    // Returning here leaves the log settings at the defaults of Config, so the "info" level below
    // applies only to a log object that has no level.
    if (log.is_null()) return;
    require_object(log, "log", "option.LogOptions");
    check_fields(
        log, "log",
        {{"disabled", Kind::boolean}, {"level", Kind::str}, {"output", Kind::str}, {"timestamp", Kind::boolean}}, {});
    cfg_.log_disabled = truthy(log, "disabled");
    cfg_.log_timestamp = truthy(log, "timestamp");
    cfg_.log_level = str_or(log, "level", "info");
    cfg_.log_output = str_or(log, "output");
  }

  void decode_dns() {
    if (dns_.is_null()) return;
    require_object(dns_, "dns", "option.DNSOptions");
    check_fields(dns_, "dns",
                 {{"servers", Kind::any},
                  {"rules", Kind::any},
                  {"final", Kind::str},
                  {"reverse_mapping", Kind::boolean},
                  {"fakeip", Kind::any},
                  {"strategy", Kind::str},
                  {"disable_cache", Kind::boolean},
                  {"disable_expire", Kind::boolean},
                  {"independent_cache", Kind::boolean},
                  {"cache_capacity", Kind::integer},
                  {"client_subnet", Kind::str}},
                 {});
    // value() returns a copy, so the references to single servers below stay valid only within
    // this function; construct_dns_servers reads the entries from dns_ again.
    const ojson servers = dns_.value("servers", ojson::array());
    if (!servers.is_array()) type_error("dns.servers", servers, "[]option.DNSServerOptions");
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const std::string at = "dns.servers[" + std::to_string(i) + "]";
      const ojson& s = servers[i];
      require_object(s, at, "option.DNSServerOptions");
      // check_fields skips these two keys by default, and str_or would quietly treat a wrong kind
      // as absent, so they are checked here first.
      if (auto t = s.find("type"); t != s.end()) check_kind(*t, Kind::str, at + ".type");
      if (auto t = s.find("tag"); t != s.end()) check_kind(*t, Kind::str, at + ".tag");
      const std::string type = str_or(s, "type");
      // The older format has no type and is not checked field by field. The empty string pushed
      // here marks it for construct_dns_servers. Both branches push exactly one entry, which keeps
      // dns_types_ in step with dns.servers, as the shared index there requires.
      if (type.empty() || type == "legacy") {
        dns_types_.push_back("");
      } else {
        auto f = dns_server_fields().find(type);
        if (f == dns_server_fields().end()) throw ConfigError(at + ": unknown DNS server type: " + type);
        check_fields(s, at, f->second);
        dns_types_.push_back(type);
      }
      // A server without a tag is known by its position, so the third one is "2". Resolver names
      // and dns.final are looked up in this list later.
      cfg_.dns_servers.push_back(str_or(s, "tag", std::to_string(i)));
      // Only recorded here, since the outbounds may stand later in the file; check_start looks the
      // detours up when all tags are known.
      if (s.contains("detour")) cfg_.dns_detours.push_back({type, cfg_.dns_servers.back(), str_or(s, "detour")});
    }
    cfg_.dns_final = str_or(dns_, "final");
  }

  // Endpoints and outbounds: the type's own fields, then the option objects nested in them.
  void decode_nodes(const char* key, bool endpoints) {
    const ojson list = root_.value(key, ojson::array());
    // A null list counts as no entries, while any other value that is not an array is a type
    // fault.
    if (list.is_null()) return;
    if (!list.is_array()) type_error(key, list, endpoints ? "[]option.Endpoint" : "[]option.Outbound");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = std::string(key) + "[" + std::to_string(i) + "]";
      const ojson& o = list[i];
      require_object(o, at, endpoints ? "option._Endpoint" : "option._Outbound");
      // Must come before str_or, which would turn a number given as type into an empty text and so
      // into an unknown type instead of a type fault.
      if (auto t = o.find("type"); t != o.end()) check_kind(*t, Kind::str, at + ".type");
      if (auto t = o.find("tag"); t != o.end()) check_kind(*t, Kind::str, at + ".tag");
      const std::string type = str_or(o, "type");
      if (endpoints)
        decode_endpoint_options(o, at, type);
      else
        decode_outbound_options(o, at, type);
      // Endpoints go into the same list as outbounds, so groups, detours and the final outbound
      // can name them by tag. The model is built only after the options passed their checks.
      cfg_.outbounds.push_back(outbound_model(o, type, endpoints, i));
    }
  }

  static void decode_endpoint_options(const ojson& o, const std::string& at, const std::string& type) {
    if (type == "tailscale") return;  // known to the core; its options are not checked here
    if (type != "wireguard") throw ConfigError(at + ": unknown endpoint type: " + type);
    check_fields(o, at, wireguard_endpoint_fields());
    // Kind::any let everything through for peers, so its shape is tested here. A null means no
    // peers; in an array, a null entry is refused as it is not an object.
    if (auto peers = o.find("peers"); peers != o.end() && !peers->is_null()) {
      if (!peers->is_array()) type_error(at + ".peers", *peers, "[]option.WireGuardPeer");
      for (std::size_t p = 0; p < peers->size(); ++p) {
        const std::string peer_at = at + ".peers[" + std::to_string(p) + "]";
        require_object((*peers)[p], peer_at, "option.WireGuardPeer");
        check_fields((*peers)[p], peer_at, wireguard_peer_fields(), {});
      }
    }
  }

  static void decode_outbound_options(const ojson& o, const std::string& at, const std::string& type) {
    // Has to come before the table lookup, which would otherwise report an unknown type. This
    // removed type ends the decode, unlike the wireguard outbound below.
    if (type == "dns")
      throw ConfigError(at +
                        ": dns outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
                        "use rule actions instead");
    if (type == "wireguard") {
      // Any option besides type and tag is therefore an unknown field at this point. Only an entry
      // with nothing else gets past the decode, and construct_outbound_entry then refuses it with
      // the migration hint.
      check_fields(o, at, {});  // the removed outbound has no options left
      return;
    }
    auto f = outbound_fields().find(type);
    if (f == outbound_fields().end()) {
      if (!k_unchecked_outbound_types.count(type)) throw ConfigError(at + ": unknown outbound type: " + type);
      return;
    }
    check_fields(o, at, f->second);
    // The field table already refused values that are neither an object nor null, so the is_object
    // test here only passes over a null.
    if (auto tls = o.find("tls"); tls != o.end() && tls->is_object()) decode_tls(*tls, at + ".tls");
    if (auto tr = o.find("transport"); tr != o.end() && tr->is_object()) decode_transport(*tr, at + ".transport");
    // Limited to hysteria2 because obfs is a plain string for hysteria.
    if (type == "hysteria2")
      if (auto obfs = o.find("obfs"); obfs != o.end() && obfs->is_object())
        check_fields(*obfs, at + ".obfs", {{"type", Kind::str}, {"password", Kind::str}}, {});
  }

  static void decode_tls(const ojson& tls, const std::string& at) {
    check_fields(tls, at, outbound_tls_fields(), {});
    // These objects are visited after the TLS object's own keys, and in the sorted order of the
    // map: ech, reality, utls. With faults in two of them, that order and not the file's decides
    // which one is told.
    static const std::map<std::string, Fields> nested = {
        {"utls", {{"enabled", Kind::boolean}, {"fingerprint", Kind::str}}},
        {"reality", {{"enabled", Kind::boolean}, {"public_key", Kind::str}, {"short_id", Kind::str}}},
        {"ech",
         {{"enabled", Kind::boolean},
          {"config", Kind::str_list},
          {"config_path", Kind::str},
          {"query_server_name", Kind::str}}},
    };
    for (const auto& [key, fields] : nested)
      if (auto it = tls.find(key); it != tls.end() && it->is_object()) check_fields(*it, at + "." + key, fields, {});
  }

  static void decode_transport(const ojson& tr, const std::string& at) {
    if (auto t = tr.find("type"); t != tr.end()) check_kind(*t, Kind::str, at + ".type");
    const std::string type = str_or(tr, "type");
    auto f = transport_fields().find(type);
    // An absent type reads as the empty string, which is not in the table, so a transport object
    // without a type is refused here as well.
    if (f == transport_fields().end()) throw ConfigError(at + ": unknown transport type: " + type);
    check_fields(tr, at, f->second, {"type"});
  }

  static Outbound outbound_model(const ojson& o, const std::string& type, bool endpoint, std::size_t index) {
    Outbound ob;
    ob.type = type;
    ob.endpoint = endpoint;
    // The index counts within the entry's own list, so the first outbound and the first endpoint
    // both become "0" when neither has a tag, and decode() reports that as a duplicate.
    ob.tag = str_or(o, "tag", std::to_string(index));
    ob.server = str_or(o, "server");
    if (auto p = o.find("server_port"); p != o.end() && p->is_number_integer())
      ob.server_port = p->get<std::uint16_t>();
    ob.username = str_or(o, "username");
    ob.password = str_or(o, "password");
    ob.members = str_list(o, "outbounds");
    ob.default_member = str_or(o, "default");
    ob.detour = str_or(o, "detour");
    // Exactly the two keys type and tag. check_start uses this to refuse a DNS detour to a direct
    // outbound that has no options of its own.
    ob.bare = o.size() == 2 && o.contains("type") && o.contains("tag");
    ob.url = str_or(o, "url", k_default_test_url);
    // str_or replaces only an absent URL, so an empty one is given the default here.
    if (ob.url.empty()) ob.url = k_default_test_url;
    // The result is not needed: for urltest the decode has already refused invalid text. Types
    // without these keys simply get the defaults, 180000 and 1800000 ms, which keep the order that
    // check_start demands.
    parse_go_duration(str_or(o, "interval", "3m"), ob.interval_ms);
    parse_go_duration(str_or(o, "idle_timeout", "30m"), ob.idle_timeout_ms);
    if (auto t = o.find("tolerance"); t != o.end() && t->is_number_integer()) ob.tolerance = t->get<int>();
    return ob;
  }

  void decode_inbounds() {
    const ojson inbounds = root_.value("inbounds", ojson::array());
    if (inbounds.is_null()) return;
    if (!inbounds.is_array()) type_error("inbounds", inbounds, "[]option.Inbound");
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
      const std::string at = "inbounds[" + std::to_string(i) + "]";
      const ojson& b = inbounds[i];
      require_object(b, at, "option._Inbound");
      const std::string type = str_or(b, "type");
      // The type is read without a check of its kind, so an absent type or one that is not a
      // string arrives as "" and is refused here as unknown.
      if (!k_inbound_types.count(type)) throw ConfigError(at + ": unknown inbound type: " + type);
      if (type == "mixed" || type == "socks" || type == "http")
        check_fields(b, at,
                     join({&k_listen_fields},
                          {{"users", Kind::any}, {"set_system_proxy", Kind::boolean}, {"tls", Kind::object}}));
      Inbound in;
      in.type = type;
      in.tag = str_or(b, "tag", std::to_string(i));
      // An inbound without a listen address is modelled on the loopback address.
      in.listen = str_or(b, "listen", "127.0.0.1");
      if (auto p = b.find("listen_port"); p != b.end() && p->is_number_integer()) in.port = p->get<std::uint16_t>();
      cfg_.inbounds.push_back(in);
    }
  }

  void decode_route() {
    require_object(route_, "route", "option.RouteOptions");
    check_fields(route_, "route",
                 {{"rules", Kind::any},
                  {"rule_set", Kind::any},
                  {"final", Kind::str},
                  {"auto_detect_interface", Kind::boolean},
                  {"override_android_vpn", Kind::boolean},
                  {"default_interface", Kind::str},
                  {"default_mark", Kind::any},
                  {"default_domain_resolver", Kind::any},
                  {"default_network_strategy", Kind::str},
                  {"default_network_type", Kind::any},
                  {"default_fallback_network_type", Kind::any},
                  {"default_fallback_delay", Kind::duration},
                  {"find_process", Kind::boolean},
                  {"geoip", Kind::any},
                  {"geosite", Kind::any}},
                 {});
    cfg_.final_outbound = str_or(route_, "final");
    // Declared as Kind::any because two shapes are valid, the tag itself or an object that names
    // it under "server"; other kinds are refused here. A null or an object without a server leaves
    // the resolver empty, which construct_outbound_entry reads as not set.
    if (auto r = route_.find("default_domain_resolver"); r != route_.end()) {
      if (r->is_string())
        default_resolver_ = r->get<std::string>();
      else if (r->is_object())
        default_resolver_ = str_or(*r, "server");
      else if (!r->is_null())
        type_error("route.default_domain_resolver", *r, "string");
    }
  }

  void decode_experimental(const ojson& experimental) {
    if (experimental.is_null()) return;
    require_object(experimental, "experimental", "option.ExperimentalOptions");
    check_fields(experimental, "experimental",
                 {{"cache_file", Kind::object},
                  {"clash_api", Kind::object},
                  {"v2ray_api", Kind::object},
                  {"debug", Kind::object}},
                 {});
    clash_ = experimental.value("clash_api", ojson::object());
    // Kind::object lets a null through, so it is made an empty object for the reads that follow.
    if (clash_.is_null()) clash_ = ojson::object();
    // The store and cache keys at the end are listed although they are refused later. Without them
    // the decode would call them unknown fields, and construct_controller could not give its hint
    // about the cache file setting.
    check_fields(clash_, "experimental.clash_api",
                 {{"external_controller", Kind::str},
                  {"external_ui", Kind::str},
                  {"external_ui_download_url", Kind::str},
                  {"external_ui_download_detour", Kind::str},
                  {"secret", Kind::str},
                  {"default_mode", Kind::str},
                  {"access_control_allow_origin", Kind::str_list},
                  {"access_control_allow_private_network", Kind::boolean},
                  {"store_mode", Kind::boolean},
                  {"store_selected", Kind::boolean},
                  {"store_fakeip", Kind::boolean},
                  {"cache_file", Kind::str},
                  {"cache_id", Kind::str}},
                 {});
    cfg_.controller = str_or(clash_, "external_controller");
    cfg_.secret = str_or(clash_, "secret");
  }

  // ---- construction, in the real core's order ----

  void construct() {
    // Runs after the whole file is decoded, so the steps can use the DNS tags and the default
    // resolver whatever the order of the sections. The first fault ends the run, so moving a step
    // changes which message a configuration with several faults gets.
    construct_route_rules();
    construct_rule_sets();
    construct_dns_servers();
    construct_dns_rules();
    construct_list("endpoints", "endpoint");
    construct_list("inbounds", "inbound");
    construct_list("outbounds", "outbound");
    construct_controller();
  }

  void construct_route_rules() {
    const ojson rules = route_.value("rules", ojson::array());
    if (!rules.is_array()) return;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ojson& r = rules[i];
      const std::string at = "initialize router: parse rule[" + std::to_string(i) + "]: ";
      if (!r.is_object()) continue;
      if (r.contains("geosite") || r.contains("source_geosite"))
        throw ConfigError(at + "geosite database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
      if (r.contains("geoip") || r.contains("source_geoip"))
        throw ConfigError(at + "geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
      RouteRule rule;
      rule.ip_is_private = truthy(r, "ip_is_private");
      rule.rule_set = str_list(r, "rule_set");
      rule.outbound = str_or(r, "outbound");
      rule.action = str_or(r, "action", "route");
      // Keys outside this set are not stored in the rule, so other_conditions records that it
      // depends on more than the model holds. "invert" is in the set because false changes
      // nothing; true is handled on its own below.
      static const std::set<std::string> known = {"ip_is_private", "rule_set", "outbound", "action", "invert"};
      for (auto it = r.begin(); it != r.end(); ++it)
        if (!known.count(it.key())) rule.other_conditions = true;
      if (truthy(r, "invert")) rule.other_conditions = true;
      // Works on a copy, as the outbound and action are cut out to be shown behind the arrow. A
      // rule with ip_is_private and outbound "direct" reads: {"ip_is_private":true} =>
      // route(direct).
      ojson shown = r;
      shown.erase("outbound");
      shown.erase("action");
      rule.text = shown.dump() + " => " + (rule.action == "route" ? "route(" + rule.outbound + ")" : rule.action);
      cfg_.rules.push_back(rule);
    }
  }

  void construct_rule_sets() {
    const ojson rule_sets = route_.value("rule_set", ojson::array());
    if (!rule_sets.is_array()) return;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < rule_sets.size(); ++i) {
      const ojson& rs = rule_sets[i];
      if (!rs.is_object()) continue;
      const std::string tag = str_or(rs, "tag");
      // An absent tag counts as the empty one, so two untagged rule sets collide as well. This
      // test stands before the type test, so it covers rule sets that are not local too.
      if (!seen.insert(tag).second) throw ConfigError("initialize router: duplicate rule-set tag: " + tag);
      cfg_.rule_set_tags.push_back(tag);
      // Only local rule sets have a file to look at. The tag is recorded before this, so
      // check_start accepts rules that name one of the others.
      if (str_or(rs, "type") != "local") continue;
      const std::string p = str_or(rs, "path");
      // The path is made absolute against the current folder. Both conversions go through UTF-8,
      // so rule_set_fault gets the file's path and the same path as UTF-8 text.
      const std::filesystem::path fp =
          std::filesystem::absolute(std::filesystem::path(std::u8string(p.begin(), p.end())));
      const std::u8string abs = fp.u8string();
      std::string format = str_or(rs, "format");
      // Without a stated format the ending decides: "ads.json" is source, "ads.srs" or a name
      // without an ending is binary. The length test must come first, since p.size() - 5 would
      // wrap around for a shorter path and make substr throw.
      if (format.empty()) format = p.size() >= 5 && p.substr(p.size() - 5) == ".json" ? "source" : "binary";
      const std::string fault = rule_set_fault(fp, std::string(abs.begin(), abs.end()), format);
      if (!fault.empty()) throw ConfigError("initialize router: parse rule-set[" + std::to_string(i) + "]: " + fault);
    }
  }

  void construct_dns_servers() {
    bool warned_legacy = false;
    for (std::size_t i = 0; i < dns_types_.size(); ++i) {
      const ojson& s = dns_["servers"][i];
      if (dns_types_[i].empty()) {
        // One report covers all legacy servers; without this flag the same warning would be added
        // once per server.
        if (warned_legacy) continue;
        warned_legacy = true;
        const std::string report = deprecation(
            "legacy DNS server formats", "https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats");
        // Whether the old format ends the load or only leaves a warning depends on the environment
        // alone. The message starts with "to continuing", which load() needs to pass it on without
        // the decode prefix.
        if (!env_true("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS"))
          throw ConfigError(
              "to continuing using this feature, set environment variable "
              "ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true",
              report);
        warnings_.push_back(report);
        continue;
      }
      static const std::set<std::string> remote = {"udp", "tcp", "tls", "quic", "https", "h3"};
      if (remote.count(dns_types_[i]) && !is_ip_literal(str_or(s, "server")) && !s.contains("detour") &&
          !s.contains("domain_resolver"))
        throw ConfigError("initialize DNS server[" + std::to_string(i) +
                          "]: missing domain resolver for domain server address");
    }
  }

  void construct_dns_rules() {
    // dns_ is still null when the file says so, and value() throws on anything that is not an
    // object, hence the test in front.
    const ojson dns_rules = dns_.is_object() ? dns_.value("rules", ojson::array()) : ojson::array();
    if (!dns_rules.is_array()) return;
    for (std::size_t i = 0; i < dns_rules.size(); ++i) {
      const ojson& r = dns_rules[i];
      if (!r.is_object()) continue;
      const std::string at = "initialize dns router: parse dns rule[" + std::to_string(i) + "]: ";
      if (r.contains("geosite"))
        throw ConfigError(at + "geosite database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
      if (r.contains("geoip"))
        throw ConfigError(at + "geoip database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0");
      const std::string action = str_or(r, "action", "route");
      // A rule without an action counts as "route", so it needs a server too; other actions do
      // without one.
      if (action == "route" && str_or(r, "server").empty()) throw ConfigError(at + "missing server field");
      // Pushed for all accepted rules, with an empty list when a rule names no rule set, because
      // check_start uses the place in this vector as the rule's number in its message.
      cfg_.dns_rule_sets.push_back(str_list(r, "rule_set"));
    }
  }

  // Endpoints, inbounds or outbounds: each entry's constructor faults, prefixed with its position.
  void construct_list(const char* key, const std::string& label) {
    const ojson list = root_.value(key, ojson::array());
    if (!list.is_array()) return;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ojson& o = list[i];
      const std::string type = str_or(o, "type");
      // The checks below throw plain runtime errors without a position, and the second handler
      // adds it, as in "initialize outbound[3]: missing password". The ConfigError handler stands
      // first so that a finished message, such as the refusal of a deprecated feature, goes on
      // unchanged.
      try {
        if (label == "outbound")
          construct_outbound_entry(o, type);
        else if (label == "endpoint" && type == "wireguard")
          construct_wireguard_endpoint(o);
      } catch (const ConfigError&) {
        throw;
      } catch (const std::exception& e) {
        throw ConfigError("initialize " + label + "[" + std::to_string(i) + "]: " + e.what());
      }
    }
  }

  void construct_outbound_entry(const ojson& o, const std::string& type) {
    if (type == "wireguard")
      throw std::runtime_error(
          "WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
          "use WireGuard endpoint instead");
    construct_outbound(o, type);
    // An outbound that resolves its server's name itself needs a DNS server to do it with.
    const bool resolves = type == "direct" || (o.contains("server") && !is_ip_literal(str_or(o, "server")) &&
                                               !o.contains("detour") && !o.contains("domain_resolver"));
    if (!resolves) return;
    if (!default_resolver_.empty() &&
        std::find(cfg_.dns_servers.begin(), cfg_.dns_servers.end(), default_resolver_) == cfg_.dns_servers.end())
      throw std::runtime_error("default domain resolver not found: " + default_resolver_);
    // Reached only by outbounds that resolve for themselves. With no DNS server or just one,
    // nothing is reported. The flag limits the report to the first such outbound, so a permitted
    // configuration gets a single warning.
    if (default_resolver_.empty() && cfg_.dns_servers.size() >= 2 && !warned_resolver_) {
      warned_resolver_ = true;
      const std::string report =
          deprecation("missing `route.default_domain_resolver` or `domain_resolver` in dial fields",
                      "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver");
      if (!env_true("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"))
        throw ConfigError(
            "to continuing using this feature, set environment variable "
            "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true",
            report);
      warnings_.push_back(report);
    }
  }

  static void construct_wireguard_endpoint(const ojson& o) {
    std::size_t len = 0;
    // WireGuard keys use the standard alphabet with padding, so a 32-byte key is 43 characters and
    // one '='. An absent key reads as empty text, which has no base64 fault.
    const long bad = base64_fault(str_or(o, "private_key"), false, true, len);
    if (bad >= 0)
      throw std::runtime_error("decode private key: illegal base64 data at input byte " + std::to_string(bad));
  }

  void construct_controller() const {
    // The mere presence of one of these keys is the fault, even with the value false or null. As
    // the last construction step, it is told only when everything before it passed.
    for (const char* old : {"store_mode", "store_selected", "store_fakeip", "cache_file", "cache_id"})
      if (clash_.contains(old))
        throw ConfigError(
            "create clash-server: cache_file and related fields in Clash API is deprecated in "
            "sing-box 1.8.0, use experimental.cache_file instead.");
  }

  const std::string path_;
  // Ends in ": ", which parse() relies on when it cuts two characters off for type_error.
  const std::string dp_;  // the decode prefix
  std::vector<std::string>& warnings_;
  std::string text_;
  ojson root_;
  ojson dns_ = ojson::object();
  ojson route_ = ojson::object();
  // Stays an empty object when the file has no experimental section, so construct_controller finds
  // none of the old keys.
  ojson clash_ = ojson::object();
  std::vector<std::string> dns_types_;  // per DNS server; "" for a legacy one
  std::string default_resolver_;
  bool warned_resolver_ = false;
  Config cfg_;
};

}  // namespace

Config load_config(const std::string& path, std::vector<std::string>& warnings) {
  // Warnings are added to the caller's vector as they arise, so those found before a fault are
  // still there after the exception.
  return Loader(path, warnings).load();
}

// Needs the complete Config from load_config, since it follows tags between sections. The messages
// carry their full text here, as they do not pass through Loader and its prefix logic.
void check_start(const Config& cfg) {
  // outbound dependencies
  for (const auto& o : cfg.outbounds) {
    for (const auto& m : o.members)
      if (!cfg.find(m)) throw ConfigError("dependency[" + m + "] not found for outbound[" + o.tag + "]");
  }
  // A separate loop, so a missing group member in any outbound is told before a missing detour in
  // an earlier one.
  for (const auto& o : cfg.outbounds)
    if (!o.detour.empty() && !cfg.find(o.detour))
      throw ConfigError("dependency[" + o.detour + "] not found for outbound[" + o.tag + "]");
  // cycles among groups
  for (const auto& o : cfg.outbounds) {
    if (!o.is_group()) continue;
    // The chain holds the tags from the starting group down to the current one and is printed when
    // a member leads back to the start. Two groups that contain each other give "a -> b -> a".
    std::vector<std::string> chain{o.tag};
    std::function<void(const Outbound&)> walk = [&](const Outbound& g) {
      for (const auto& m : g.members) {
        const Outbound* next = cfg.find(m);
        // Only groups can lead back to a group, so the walk ends at plain outbounds.
        if (!next || !next->is_group()) continue;
        chain.push_back(m);
        if (m == o.tag) {
          std::string text;
          for (std::size_t i = 0; i < chain.size(); ++i) text += (i ? " -> " : "") + chain[i];
          throw ConfigError("circular outbound dependency: " + text);
        }
        // Stops endless recursion when the walk enters a cycle that does not contain the start:
        // from a in a -> b -> c -> b it never gets back to a. That cycle is found when b is the
        // start. A cycle through all n outbounds still fits, because its chain has n tags before
        // the closing step.
        if (chain.size() <= cfg.outbounds.size()) walk(*next);
        chain.pop_back();
      }
    };
    walk(o);
  }
  if (!cfg.final_outbound.empty() && !cfg.find(cfg.final_outbound))
    throw ConfigError("default outbound not found: " + cfg.final_outbound);
  for (const auto& o : cfg.outbounds) {
    // The default must be one of the selector's own members; an outbound that exists elsewhere in
    // the configuration is not enough. An empty default is no choice and passes.
    if (o.type == "selector" && !o.default_member.empty() &&
        std::find(o.members.begin(), o.members.end(), o.default_member) == o.members.end())
      throw ConfigError("start outbound/selector[" + o.tag + "]: default outbound not found: " + o.default_member);
    // Equal values pass. As idle_timeout defaults to 30 minutes, an interval of "1h" alone fails:
    // 3600000 is more than 1800000.
    if (o.type == "urltest" && o.interval_ms > o.idle_timeout_ms)
      throw ConfigError("start outbound/urltest[" + o.tag + "]: interval must be less or equal than idle_timeout");
  }
  if (!cfg.dns_final.empty() &&
      std::find(cfg.dns_servers.begin(), cfg.dns_servers.end(), cfg.dns_final) == cfg.dns_servers.end())
    throw ConfigError("default DNS server not found: " + cfg.dns_final);
  for (const auto& d : cfg.dns_detours) {
    const Outbound* via = cfg.find(d.detour);
    // A detour to a tag that does not exist gives a null pointer and is passed over here. A direct
    // outbound with at least one option beyond type and tag is not bare and is accepted.
    if (via && via->type == "direct" && via->bare)
      throw ConfigError("start dns/" + d.type + "[" + d.tag + "]: detour to an empty direct outbound makes no sense");
  }
  // Compares with the tags of all rule sets, local or not, in the order construct_rule_sets
  // recorded them.
  auto known_set = [&](const std::string& t) {
    return std::find(cfg.rule_set_tags.begin(), cfg.rule_set_tags.end(), t) != cfg.rule_set_tags.end();
  };
  // DNS rules come before route rules, so with an unknown rule set in both the DNS rule is the one
  // reported.
  for (std::size_t i = 0; i < cfg.dns_rule_sets.size(); ++i)
    for (const auto& t : cfg.dns_rule_sets[i])
      if (!known_set(t)) throw ConfigError("initialize DNS rule[" + std::to_string(i) + "]: rule-set not found: " + t);
  for (std::size_t i = 0; i < cfg.rules.size(); ++i)
    for (const auto& t : cfg.rules[i].rule_set)
      if (!known_set(t)) throw ConfigError("initialize rule[" + std::to_string(i) + "]: rule-set not found: " + t);
}

}  // namespace orvane::standin
