/*
 * Turns subscription text into node records with one shared set of keys, whatever format the text
 * came in. parse_subscription_nodes tries the formats in a fixed order: sing-box JSON, SIP008
 * JSON, Clash YAML, and last share links one per line, plain or Base64. A structured format is
 * accepted once it yields at least one node; otherwise its counts are dropped and the next format
 * gets its turn. Each structured format has its own converter from one entry to one record, which
 * returns nothing when the entry cannot be used. Callers count such entries as skipped, list
 * unsupported protocols by name instead, and drop info nodes without counting them.
 */
#include "nodes/subscription_text.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "nodes/base64.h"
#include "nodes/json_reader.h"
#include "nodes/node_id.h"
#include "nodes/share_links.h"
#include "nodes/text_util.h"
#include "nodes/yaml_loader.h"

namespace orvane::nodes::detail {

namespace {

// The TLS setting assumed for a Clash entry that has no `tls` key. It expects the type as
// clash_type returns it; a type not listed here, such as "socks", starts without TLS.
bool tls_by_default(std::string_view type) {
  for (std::string_view t : {"trojan", "vless", "hysteria", "hysteria2", "tuic", "vmess", "anytls", "shadowtls"}) {
    if (t == type) return true;
  }
  return false;
}

// Trims and lower-cases the type before the table lookup, so spelling variants meet the same row.
// A type without a row is returned as it is, which lets parse_clash report it by name.
std::string clash_type(const Node& p) {
  const std::string t = _lower(_trim(_text_at(p, "type")));
  for (const auto& [from, to] : CLASH_TYPE_MAP) {
    if (from == t) return std::string(to);
  }
  return t;
}

// The first non-empty text among the given keys, else empty.
std::string first_text(const Node& obj, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the precedence: with {"sni", "servername"} a filled `sni` wins, while
  // an empty one does not hide `servername`.
  for (std::string_view k : keys) {
    std::string v = _text_at(obj, k);
    if (!v.empty()) return v;
  }
  return {};
}

// A non-empty map under `key`, else nullptr.
const Node* option_map(const Node& p, std::string_view key) {
  const Node* v = _get(p, key);
  // An empty map counts as missing, so `ws-opts: {}` does not choose WebSocket and the entry's
  // `network` can still decide.
  return (v != nullptr && v->is_object() && !v->empty()) ? v : nullptr;
}

// A port number the configuration can use; 0 stays (it means "none given").
bool is_port(std::int64_t port) { return port >= 0 && port <= 65535; }

// Tests presence and not the value: `tls: false` counts as given, so the default of the type does
// not replace it.
bool has_member(const Node& n, std::string_view key) { return _get(n, key) != nullptr; }

// Empty for null, empty text and empty containers.
bool is_blank(const Node* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_array() || v->is_object()) return v->empty();
  return _text(v).empty();
}

// A host value that may be a list: the first entry's text, else the value's own text.
std::string first_or_text(const Node& v) { return v.is_array() ? (v.empty() ? std::string() : _text(v[0])) : _text(v); }

// Compares the type exactly, without lower-casing. An entry whose type is missing or not text is
// not filtered here and goes on to the converter.
bool is_non_node_outbound(const Node& o) {
  const Node* t = _get(o, "type");
  if (t == nullptr || !t->is_string()) return false;
  for (std::string_view x : SINGBOX_NON_NODE_TYPES) {
    if (t->get_ref<const std::string&>() == x) return true;
  }
  return false;
}

// Bandwidth in Mbit/s as documents write it: a number (Mbit/s), or a number with a unit as in
// "30 Mbps", "640 KBps", "1 Gbps" (b bits, B bytes). Nothing for anything else.
std::optional<std::int64_t> mbps_value(const Node* v) {
  // Whatever `_whole` accepts is taken as Mbit/s already and does not reach the unit parsing
  // below.
  if (std::optional<std::int64_t> plain = _whole(v)) return plain;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = _trim(v->get_ref<const std::string&>());
  std::size_t digits = 0;
  while (digits < t.size() && ((t[digits] >= '0' && t[digits] <= '9') || t[digits] == '.')) ++digits;
  // The text must begin with digits or a dot, so "-5 Mbps" gives nothing. The cap of 15 characters
  // bounds the size of the number handed to strtod.
  if (digits == 0 || digits > 15) return std::nullopt;
  const double number = std::strtod(std::string(t.substr(0, digits)).c_str(), nullptr);
  std::string_view unit = _trim(t.substr(digits));
  double scale = 1e-6;  // bits per second
  // The optional prefix letter sets the factor to Mbit/s. Setting bit 0x20 lower-cases an ASCII
  // letter, which is enough because the test has already limited the character to the eight
  // listed.
  if (!unit.empty() && std::string_view("kKmMgGtT").find(unit.front()) != std::string_view::npos) {
    const char p = static_cast<char>(unit.front() | 0x20);
    scale = p == 'k' ? 1e-3 : p == 'm' ? 1.0 : p == 'g' ? 1e3 : 1e6;
    unit.remove_prefix(1);
  }
  // What is left must be exactly three characters: b or B, then "ps" in either case. "30 Mb/s" and
  // "30 M" therefore give nothing. The first letter is compared in its own case because it
  // separates bits from bytes.
  if (unit.size() != 3 || (unit[0] != 'b' && unit[0] != 'B') || _ascii_lower(unit.substr(1)) != "ps") {
    return std::nullopt;
  }
  if (unit[0] == 'B') scale *= 8;
  // Worked through: "640 KBps" has number 640 and scale 1e-3, times 8 for bytes, which makes 5.12
  // and is stored as 5. "1 Gbps" has scale 1e3 and is stored as 1000.
  const double mbps = number * scale;
  // The negated comparison also refuses NaN, and the upper bound keeps the conversion to a 64-bit
  // integer in range.
  if (!(mbps >= 0) || mbps > 1e12) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(mbps + 0.5);
  // A positive rate that rounds to 0 becomes 1, so a slow link is not recorded as zero: "100 Kbps"
  // is 0.1 and gives 1.
  return whole == 0 && mbps > 0 ? 1 : whole;
}

// Port-hopping ports as documents write them ("443,5000-6000", or a list of such pieces) in the
// core's form ["443:443", "5000:6000"]; pieces that are not a port or a range are left out.
Node hopping_ports(const Node* v) {
  // The result is an array in every case. It stays empty when no piece is valid, which is what
  // callers test before they write the key.
  Node out = Node::array();
  if (v == nullptr) return out;
  std::vector<std::string> texts;
  if (v->is_array()) {
    for (const Node& e : *v) texts.push_back(_text(e));
  } else {
    texts.push_back(_text(v));
  }
  auto port = [](std::string_view p) -> std::optional<std::int64_t> {
    p = _trim(p);
    // The check for at most five digits comes before std::stoll, so the conversion can neither
    // throw nor overflow; 65536 to 99999 are then refused by range. Port 0 passes.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const std::int64_t n = std::stoll(std::string(p));
    return n <= 65535 ? std::optional<std::int64_t>(n) : std::nullopt;
  };
  for (const std::string& text : texts) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a further comma, substr(0, npos) takes everything left and `rest` becomes empty,
      // which ends the loop.
      const std::string_view piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Both "-" and ":" separate a range, so pieces already in the core's form pass through. A
      // single port becomes a range of one. "7000-6000" is dropped because it runs backwards, and
      // "1-2-3" because "2-3" is not a port.
      const std::size_t sep = piece.find_first_of("-:");
      const auto from = port(piece.substr(0, sep));
      const auto to = sep == std::string_view::npos ? from : port(piece.substr(sep + 1));
      if (from && to && *from <= *to) out.push_back(std::to_string(*from) + ":" + std::to_string(*to));
    }
  }
  return out;
}

// A hopping interval: seconds as a number, or a duration text such as "30s".
std::string hop_interval_text(const Node* v) {
  // "30" becomes "30s", while "30s" is returned trimmed. Empty stays empty, so put_if then leaves
  // the key out.
  const std::string t(_trim(_text(v)));
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) return t + "s";
  return t;
}

// A list of texts joined with ",", or the value's own text.
std::string joined(const Node* v) {
  if (v == nullptr || !v->is_array()) return _text(v);
  std::string out;
  for (const Node& e : *v) {
    // Empty entries are passed over so that they leave no stray comma: ["h2", "", "http/1.1"]
    // gives "h2,http/1.1".
    const std::string t = _text(e);
    if (t.empty()) continue;
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Keys written after a creator's own, each only when the document gives it (see node.h).
void put_if(Node& n, const char* key, std::string value) {
  if (!value.empty()) _put(n, key, std::move(value));
}

// The reason a transport word the configuration cannot express makes a node unusable.
std::string transport_reason(std::string_view word) { return "不支持的传输方式：" + std::string(word); }

// A Shadowsocks plugin of a Clash entry in the core's words: its name and SIP003 options text.
// Mihomo's own defaults apply where the entry leaves a value out. Plugins the core lacks keep
// their name and make the node unusable.
void put_clash_plugin(Node& n, const Node& p) {
  const std::string plugin = _lower(_trim(_text_at(p, "plugin")));
  if (plugin.empty()) return;
  static const Node no_opts = Node::object();
  const Node* o = _get(p, "plugin-opts");
  const Node& opts = (o != nullptr && o->is_object()) ? *o : no_opts;
  // A value from the entry is escaped, because ";" and "=" inside it would otherwise be read as
  // separators of the options text. The fallbacks are fixed words without such characters and go
  // in unchanged.
  auto opt = [&](const char* key, const char* fallback) {
    std::string v = _text_at(opts, key);
    return v.empty() ? std::string(fallback) : _sip003_escape(v);
  };
  // The three spellings share one plugin name. With no options given, the text is
  // "obfs=http;obfs-host=bing.com".
  if (plugin == "obfs" || plugin == "simple-obfs" || plugin == "obfs-local") {
    _put(n, "plugin", "obfs-local");
    _put(n, "plugin_opts", "obfs=" + opt("mode", "http") + ";obfs-host=" + opt("host", "bing.com"));
  } else if (plugin == "v2ray-plugin") {
    std::string text = "mode=" + opt("mode", "websocket") + ";host=" + opt("host", "bing.com");
    const std::string path = _text_at(opts, "path");
    if (!path.empty()) text += ";path=" + _sip003_escape(path);
    if (_truth(_get(opts, "tls"))) text += ";tls";
    const Node* mux = _get(opts, "mux");
    // `mux` is written only when the entry switches it off. When the key is missing nothing is
    // added, and the plugin's own default stands.
    if (mux != nullptr && !_truth(mux)) text += ";mux=0";
    _put(n, "plugin", "v2ray-plugin");
    _put(n, "plugin_opts", std::move(text));
  } else {
    // The name is kept beside the reason. Because this reason is stored in the record at once,
    // _clash_proxy_to_node does not replace it with one about the transport.
    _put(n, "plugin", plugin);
    _put(n, "unusable", "不支持的插件：" + plugin);
  }
}

// Adds a protocol name to the list of those without support, once.
void note_unsupported(std::vector<std::string>& list, std::string name) {
  // An entry without a type still has to appear in the message, so it is listed as "?". The linear
  // search keeps the names in the order they were first seen.
  if (name.empty()) name = "?";
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

// Tells a broken link of a known protocol from a link of an unknown one. The comparison is exact,
// so pass the lower-case scheme that _link_scheme returns.
bool has_parser(std::string_view scheme) {
  for (const SchemeParser& p : PARSERS) {
    if (p.scheme == scheme) return true;
  }
  return false;
}

// One server of a SIP008 document: {"server", "server_port", "password", "method", "plugin",
// "plugin_opts", "remarks"}. Nothing when it is no object or its port is not a port.
std::optional<Node> sip008_server_to_node(const Node& s) {
  if (!s.is_object()) return std::nullopt;
  // An empty server is not refused here; parse_subscription_nodes checks for it and counts the
  // entry as skipped.
  const std::string server = _text_at(s, "server");
  const std::optional<std::int64_t> port = _whole(_get(s, "server_port"));
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  std::string name = _text_at(s, "remarks");
  // A server without remarks is named after its host, so a server "example" becomes "ss-example".
  if (name.empty()) name = "ss-" + server;
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "shadowsocks");
  _put(n, "name", std::move(name));
  _put(n, "server", server);
  _put(n, "port", *port);
  _put(n, "method", _text_at(s, "method"));
  _put(n, "password", _text_at(s, "password"));
  std::string plugin(_trim(_text_at(s, "plugin")));
  if (!plugin.empty()) {
    if (plugin == "simple-obfs" || plugin == "obfs") plugin = "obfs-local";
    const bool known = plugin == "obfs-local" || plugin == "v2ray-plugin";
    _put(n, "plugin", plugin);
    // The options are already a single text in this format and are copied unchanged, whereas
    // put_clash_plugin has to build that text from a map.
    _put(n, "plugin_opts", _text_at(s, "plugin_opts"));
    if (!known) _put(n, "unusable", "不支持的插件：" + plugin);
  }
  return n;
}

// Collects the nodes of one sing-box list as the reader completes its entries: at most `limit`,
// counting the entries that give no usable node.
class NodeListSink : public JsonEntrySink {
 public:
  explicit NodeListSink(std::size_t max_nodes) : limit(max_nodes) {}
  // Puts the sink back to its starting state, apart from `limit`, so that entries and counts of an
  // earlier pass do not mix with those of the next.
  void restart() override {
    nodes.clear();
    over_limit = false;
    skipped = 0;
    unsupported.clear();
  }
  std::vector<Node> nodes;
  std::size_t limit;
  bool over_limit = false;
  std::size_t skipped = 0;
  std::vector<std::string> unsupported;

 protected:
  // True once the limit is reached (the entry is then dropped).
  bool full() {
    // The flag is set only when a further entry arrives while the list is full, so a document with
    // exactly `limit` usable entries is not reported as cut. Only kept nodes fill the list;
    // skipped and info entries take no room.
    if (nodes.size() < limit) return false;
    over_limit = true;
    return true;
  }
  // Keeps `n` when it is usable (and not an info node); counts it as skipped when it is not.
  void add(std::optional<Node> n, bool supported) {
    // This check comes before the one for info nodes, so an info entry without a server still
    // counts as skipped, while one with a server disappears without a trace in the counts.
    if (!n || _text_at(*n, "server").empty() || !supported) {
      ++skipped;
      return;
    }
    if (_is_info_node(_text_at(*n, "name"))) return;
    nodes.push_back(std::move(*n));
  }
};

// The `outbounds` list.
class SingBoxSink : public NodeListSink {
 public:
  using NodeListSink::NodeListSink;
  void entry(Node&& o) override {
    // full() is asked first, so once the list is full any further entry, even a group, marks the
    // result as cut. Entries that are not objects and outbounds that are no nodes are dropped
    // without being counted.
    if (full() || !o.is_object() || is_non_node_outbound(o)) return;
    std::optional<Node> n = _singbox_outbound_to_node(o);
    const std::string type = n ? _text_at(*n, "type") : std::string();
    // A converted node of an unsupported type is reported by name and not added to `skipped`. When
    // conversion itself failed there is no type to report, and add() counts the entry.
    if (n && !is_supported_type(type)) {
      note_unsupported(unsupported, type);
      return;
    }
    add(std::move(n), true);
  }
};

// The `endpoints` list (WireGuard of sing-box 1.11 and later).
class EndpointSink : public NodeListSink {
 public:
  using NodeListSink::NodeListSink;
  void entry(Node&& e) override {
    // An endpoint that is not WireGuard gives no node and is therefore counted as skipped, unlike
    // the groups in the outbounds list.
    if (!full()) add(_singbox_endpoint_to_node(e), true);
  }
};

// The first character of a JSON text after white space and // or /* */ comments (sing-box
// accepts comments anywhere, so a configuration may begin with one); 0 when there is none.
char first_json_char(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (t.substr(i, 2) == "//") {
      const std::size_t end = t.find('\n', i);
      // A comment that does not end leaves no content behind it, so the text is not taken for
      // JSON.
      if (end == std::string_view::npos) return 0;
      i = end + 1;
    } else if (t.substr(i, 2) == "/*") {
      const std::size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) return 0;
      i = end + 2;
    } else {
      return c;
    }
  }
  return 0;
}

// Converts the list under `list_key` and adds to `out`, `skipped` and `unsupported` without
// clearing them, so a caller that tries a second key must reset the counts itself. A missing key
// or a value that is no list changes nothing.
void parse_clash(const Node& doc, std::string_view list_key, std::vector<Node>& out, std::size_t max_nodes,
                 bool& over_limit, std::size_t& skipped, std::vector<std::string>& unsupported) {
  const Node* proxies = _get(doc, list_key);
  if (proxies == nullptr || !proxies->is_array()) return;
  // Reserves no more than the limit allows, however long the document's list is.
  out.reserve(std::min(proxies->size(), max_nodes));
  for (const Node& p : *proxies) {
    // Tested before the conversion, so `over_limit` means that at least one entry was left unread.
    if (out.size() >= max_nodes) {
      over_limit = true;
      return;
    }
    std::optional<Node> n = _clash_proxy_to_node(p);
    if (!n) {
      ++skipped;
      continue;
    }
    // The type is judged after conversion, so an entry with both an unknown type and a bad port is
    // counted as skipped and not named.
    if (const std::string type = _text_at(*n, "type"); !is_supported_type(type)) {
      note_unsupported(unsupported, type);
      continue;
    }
    if (_is_info_node(_text_at(*n, "name"))) continue;
    out.push_back(std::move(*n));
  }
}

}  // namespace

std::string _link_scheme(std::string_view line) {
  const std::size_t sep = line.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep > 32) return {};
  const std::string_view scheme = line.substr(0, sep);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return {};
  for (char c : scheme) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return _ascii_lower(scheme);
}

// Matches a keyword anywhere in the name, not only as a whole word. Lower-casing builds a string
// and may run out of memory; the catch keeps that from leaving a noexcept function, and the entry
// then counts as an ordinary node.
bool _is_info_node(std::string_view name) noexcept {
  try {
    const std::string lower = _ascii_lower(name);  // the keywords hold no letters beyond ASCII
    for (std::string_view k : INFO_KEYWORDS) {
      if (_contains(lower, k)) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

// Builds the record in stages: common keys, transport, keys of the type, then the optional ones.
// Nothing is returned for an entry that is no map or whose port, alterId or Hysteria bandwidth
// cannot be read. An entry that reads well but needs something the configuration cannot express is
// still returned, with the reason under `unusable`.
std::optional<Node> _clash_proxy_to_node(const Node& p) {
  if (!p.is_object()) return std::nullopt;
  const std::string type = clash_type(p);
  const std::string server = _text_at(p, "server");
  std::string name = _text_at(p, "name");
  if (name.empty()) name = type + "-" + server;
  const std::string security = _lower(_trim(_text_at(p, "security")));
  const std::optional<std::int64_t> port = _whole(_get(p, "port"));
  if (!port || !is_port(*port)) return std::nullopt;
  // An explicit `tls` beats the default of the type, but `security` set to "tls" or "reality"
  // turns TLS on even against `tls: false`.
  bool tls = has_member(p, "tls") ? _truth(_get(p, "tls")) : tls_by_default(type);
  if (security == "tls" || security == "reality") tls = true;

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", type);
  _put(n, "name", std::move(name));
  _put(n, "server", server);
  _put(n, "port", *port);
  _put(n, "sni", first_text(p, {"sni", "servername"}));
  _put(n, "tls", tls);
  _put(n, "insecure", _truth(_get(p, "skip-cert-verify")));

  // Keys beyond the original record, appended at the end in this order.
  std::string unusable;
  // Read together with the WebSocket options but written only after the keys of the type, which
  // keeps the order of keys described above.
  std::int64_t max_early_data = 0;
  std::string early_data_header;

  bool has_transport = true;
  // A filled options map chooses the transport before `network` is looked at, with WebSocket ahead
  // of gRPC and gRPC ahead of HTTP/2. An entry with `network: tcp` and filled `ws-opts` thus
  // becomes "ws".
  if (const Node* ws = option_map(p, "ws-opts")) {
    // Mihomo's HTTP upgrade rides on the WebSocket options.
    _put(n, "transport", _truth(_get(*ws, "v2ray-http-upgrade")) ? "httpupgrade" : "ws");
    _put(n, "path", _text_at(*ws, "path"));
    const Node* headers = _get(*ws, "headers");
    // Without headers the key is written empty; headers that are not a map leave the key out
    // altogether.
    if (headers == nullptr) {
      _put(n, "host_header", "");
    } else if (headers->is_object()) {
      _put(n, "host_header", first_text(*headers, {"Host", "host"}));
    }
    max_early_data = _whole(_get(*ws, "max-early-data")).value_or(0);
    early_data_header = _text_at(*ws, "early-data-header-name");
  } else if (const Node* grpc = option_map(p, "grpc-opts")) {
    _put(n, "transport", "grpc");
    _put(n, "path", _text_at(*grpc, "grpc-service-name"));
  } else if (const Node* h2 = option_map(p, "h2-opts")) {
    _put(n, "transport", "h2");
    std::string path = _text_at(*h2, "path");
    // HTTP/2 gets "/" when no path is given, while the WebSocket and gRPC branches store an empty
    // path.
    _put(n, "path", path.empty() ? std::string("/") : std::move(path));
    const Node* host = _get(*h2, "host");
    if (!is_blank(host)) {
      std::string h = first_or_text(*host);
      _put(n, "host_header", std::move(h));
    }
  } else {
    std::string network = _lower(_trim(_text_at(p, "network")));
    if (network.empty()) network = "tcp";
    if (network == "ws" || network == "grpc" || network == "h2" || network == "quic") {
      _put(n, "transport", network);
      _put(n, "path", _text_at(p, "path"));
    } else if (network == "tcp") {
      // Plain TCP writes no `transport` here. The vmess and trojan branches below add "tcp"
      // themselves; for other types the key stays absent.
      has_transport = false;
    } else {
      // mKCP, xhttp, and Mihomo's "http" (plain TCP dressed as HTTP requests) have no form in
      // the configuration: kept as said, never as plain TCP.
      _put(n, "transport", network == "http" ? std::string("tcp") : network);
      unusable = network == "http" ? transport_reason("tcp（HTTP 伪装）") : transport_reason(network);
    }
  }

  if (type == "shadowsocks") {
    _put(n, "method", first_text(p, {"cipher", "encryption"}));
    _put(n, "password", _text_at(p, "password"));
  } else if (type == "vmess") {
    _put(n, "uuid", _text_at(p, "uuid"));
    // `alter_id` is read only when `alterId` is absent, not when it is present and unreadable. In
    // the latter case the whole entry is refused.
    const std::optional<std::int64_t> aid = _whole(has_member(p, "alterId") ? _get(p, "alterId") : _get(p, "alter_id"));
    if (!aid) return std::nullopt;
    _put(n, "alterId", *aid);
    if (!has_transport) _put(n, "transport", "tcp");
  } else if (type == "vless") {
    _put(n, "uuid", _text_at(p, "uuid"));
    _put(n, "flow", _text_at(p, "flow"));
    const Node* ro = _get(p, "reality-opts");
    const bool ro_map = ro != nullptr && ro->is_object();
    // Either sign is enough: a public key in `reality-opts`, or `security: reality`. With the
    // second alone the key and short id are stored as empty texts.
    if ((ro_map && !_text_at(*ro, "public-key").empty()) || security == "reality") {
      _put(n, "reality", true);
      _put(n, "reality_pbk", ro_map ? _text_at(*ro, "public-key") : std::string());
      _put(n, "reality_sid", ro_map ? _text_at(*ro, "short-id") : std::string());
    }
  } else if (type == "trojan") {
    _put(n, "password", _text_at(p, "password"));
    if (!has_transport) _put(n, "transport", "tcp");
  } else if (type == "hysteria" || type == "hysteria2") {
    _put(n, "password", first_text(p, {"password", "auth-str"}));
    const std::optional<std::int64_t> up = mbps_value(_get(p, "up"));
    const std::optional<std::int64_t> down = mbps_value(_get(p, "down"));
    // A bandwidth text that mbps_value cannot read refuses the whole entry; no rate is made up for
    // it.
    if (!up || !down) return std::nullopt;
    _put(n, "up_mbps", *up);
    _put(n, "down_mbps", *down);
    // Hysteria2 names its obfuscator and gives the password apart; Hysteria's `obfs` is the
    // password itself.
    if (!is_blank(_get(p, "obfs"))) {
      _put(n, "obfs_password", type == "hysteria" ? _text_at(p, "obfs") : _text_at(p, "obfs-password"));
    }
  } else if (type == "tuic") {
    _put(n, "uuid", _text_at(p, "uuid"));
    _put(n, "password", _text_at(p, "password"));
  } else if (type == "wireguard") {
    _put(n, "private_key", _text_at(p, "private-key"));
    // The peer's public key shares the `reality_pbk` key with the REALITY public key of vless
    // nodes, so whoever reads it has to look at the type first.
    _put(n, "reality_pbk", _text_at(p, "public-key"));
    // The interface addresses, with the host prefix when the entry gives a bare address.
    Node local = Node::array();
    for (const char* key : {"ip", "ipv6"}) {
      std::string ip(_trim(_text_at(p, key)));
      if (ip.empty()) continue;
      // The third character tells the two keys apart: "ip" ends there and gets "/32", while "ipv6"
      // goes on and gets "/128". An address that already has a prefix is kept.
      if (ip.find('/') == std::string::npos) ip += key[2] == '\0' ? "/32" : "/128";
      local.push_back(std::move(ip));
    }
    if (!local.empty()) _put(n, "wg_local", std::move(local));
    if (const Node* allowed = _get(p, "allowed-ips"); !is_blank(allowed)) _put(n, "wg_allowed", *allowed);
  } else if (type == "socks" || type == "http" || type == "ssh") {
    _put(n, "username", _text_at(p, "username"));
    _put(n, "password", _text_at(p, "password"));
  } else if (type == "anytls") {
    _put(n, "password", _text_at(p, "password"));
  }

  put_if(n, "alpn", joined(_get(p, "alpn")));
  put_if(n, "fingerprint", _text_at(p, "client-fingerprint"));
  // For vmess the record's `security` holds the cipher. It is unrelated to the entry's own
  // `security`, which was used above to decide on TLS.
  if (type == "vmess") put_if(n, "security", _lower(_trim(_text_at(p, "cipher"))));
  // The header name means something only together with an amount of early data, so it is dropped
  // when the amount is zero or missing.
  if (max_early_data > 0) {
    _put(n, "max_early_data", max_early_data);
    put_if(n, "early_data_header_name", std::move(early_data_header));
  }
  if (type == "hysteria" || type == "hysteria2") {
    Node ports = hopping_ports(_get(p, "ports"));
    // The interval is written only when at least one port range survived, since there is nothing
    // to hop between otherwise.
    if (!ports.empty()) {
      _put(n, "server_ports", std::move(ports));
      put_if(n, "hop_interval", hop_interval_text(_get(p, "hop-interval")));
    }
    if (type == "hysteria2") {
      const std::string obfs = _lower(_trim(_text_at(p, "obfs")));
      put_if(n, "obfs", obfs);
      if (!obfs.empty() && obfs != "salamander") unusable = "不支持的混淆方式：" + obfs;
    }
  }
  if (type == "shadowsocks") put_clash_plugin(n, p);
  if (type == "tuic") {
    put_if(n, "congestion_control", _lower(_trim(_text_at(p, "congestion-controller"))));
    put_if(n, "udp_relay_mode", _lower(_trim(_text_at(p, "udp-relay-mode"))));
  }
  if (type == "wireguard") {
    put_if(n, "pre_shared_key", _text_at(p, "pre-shared-key"));
    // Only the list form of `reserved` is taken over; a value of another kind is left out and the
    // node is kept.
    if (const Node* reserved = _get(p, "reserved"); reserved != nullptr && reserved->is_array()) {
      _put(n, "reserved", *reserved);
    }
    // An MTU that is unreadable or not positive is merely left out here, whereas
    // _singbox_endpoint_to_node refuses an endpoint whose MTU cannot be read.
    if (const std::optional<std::int64_t> mtu = _whole(_get(p, "mtu")); mtu && *mtu > 0) _put(n, "mtu", *mtu);
  }
  // Written last, and only if put_clash_plugin has not stored a reason already, so a plugin's
  // reason takes precedence over one about the transport.
  if (!unusable.empty() && !n.contains("unusable")) _put(n, "unusable", std::move(unusable));
  return n;
}

// Does for one sing-box outbound what _clash_proxy_to_node does for a Clash entry, with the same
// record keys. It sets no `unusable` reason; it returns nothing when the entry is no object or
// when its port, alter_id or bandwidth cannot be read.
std::optional<Node> _singbox_outbound_to_node(const Node& o) {
  if (!o.is_object()) return std::nullopt;
  // Stands in for a missing `tls` or `transport` map so that the lookups below need no null
  // checks. It is static because references to it are used through the whole function.
  static const Node empty_map = Node::object();
  const std::string type = _lower(_text_at(o, "type"));
  const std::string server = _text_at(o, "server");
  std::string name = _text_at(o, "tag");
  if (name.empty()) name = type + "-" + server;
  const Node* tls_v = _get(o, "tls");
  const Node& tls = (tls_v != nullptr && tls_v->is_object()) ? *tls_v : empty_map;
  const Node* tr_v = _get(o, "transport");
  const Node& tr = (tr_v != nullptr && tr_v->is_object()) ? *tr_v : empty_map;
  const std::optional<std::int64_t> port = _whole(_get(o, "server_port"));
  if (!port || !is_port(*port)) return std::nullopt;

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", type);
  _put(n, "name", std::move(name));
  _put(n, "server", server);
  _put(n, "port", *port);
  _put(n, "sni", _text_at(tls, "server_name"));
  // TLS follows the document alone: without `enabled` it is off, and the per-type default used for
  // Clash entries does not apply.
  _put(n, "tls", _truth(_get(tls, "enabled")));
  _put(n, "insecure", _truth(_get(tls, "insecure")));
  std::string alpn;
  if (const Node* a = _get(tls, "alpn"); a != nullptr && a->is_array()) {
    bool first = true;
    for (const Node& e : *a) {
      if (!first) alpn += ',';
      first = false;
      alpn += _text(e);
    }
  }
  // Written even when empty, unlike in the Clash conversion. Only a list is read; a value of
  // another kind leaves it empty.
  _put(n, "alpn", std::move(alpn));

  // The block counts only when it is enabled; a key and short id in a disabled block are ignored.
  if (const Node* r = _get(tls, "reality"); r != nullptr && r->is_object() && _truth(_get(*r, "enabled"))) {
    _put(n, "reality", true);
    _put(n, "reality_pbk", _text_at(*r, "public_key"));
    _put(n, "reality_sid", _text_at(*r, "short_id"));
  }

  const std::string ttype = _text_at(tr, "type");
  if (!ttype.empty()) {
    std::string path = _text_at(tr, "path");
    // The gRPC service name is stored under `path`, as for Clash entries, so later code finds it
    // in one place for both formats.
    if (path.empty() && ttype == "grpc") path = _text_at(tr, "service_name");
    std::string host_header;
    if (const Node* h = _get(tr, "headers"); h != nullptr && h->is_object()) {
      if (const Node* host = _get(*h, "Host")) host_header = first_or_text(*host);
    }
    // These two transports have a `host` field of their own, which overrides a Host header when it
    // is not blank.
    if (ttype == "http" || ttype == "httpupgrade") {
      if (const Node* host = _get(tr, "host"); !is_blank(host)) host_header = first_or_text(*host);
    }
    _put(n, "transport", ttype);
    _put(n, "path", std::move(path));
    _put(n, "host_header", std::move(host_header));
  }

  if (type == "shadowsocks") {
    const Node* m = _get(o, "method");
    // The default applies to a missing or null method; an empty text in the document stays empty.
    _put(n, "method", (m == nullptr || m->is_null()) ? std::string("aes-256-gcm") : _text(m));
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "vmess") {
    _put(n, "uuid", _text_at(o, "uuid"));
    const std::optional<std::int64_t> aid = _whole(_get(o, "alter_id"));
    if (!aid) return std::nullopt;
    _put(n, "alterId", *aid);
  } else if (type == "vless") {
    _put(n, "uuid", _text_at(o, "uuid"));
    _put(n, "flow", _text_at(o, "flow"));
  } else if (type == "trojan") {
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "hysteria" || type == "hysteria2") {
    // Hysteria names its password `auth_str`, and may give the bandwidth as text with a unit
    // (`up`, `down`) and the obfuscation password as plain text.
    _put(n, "password", first_text(o, {"password", "auth_str", "auth"}));
    for (const char* key : {"up_mbps", "down_mbps"}) {
      const Node* v = _get(o, key);
      // The first letter of the key picks the matching text field, "up" for `up_mbps`. Hysteria2
      // has no such field here, so `text` stays null for it.
      const Node* text = type == "hysteria" ? _get(o, key[0] == 'u' ? "up" : "down") : nullptr;
      // For Hysteria a filled text field beats the number: `up: "640 KBps"` beside `up_mbps: 10`
      // gives 5.
      if (!is_blank(text)) v = text;
      if (v == nullptr) continue;
      // Comparing the pointers tells which field was chosen, and so whether units may occur. At
      // this point `v` is not null, so a null `text` cannot match it.
      const std::optional<std::int64_t> mbps = v == text ? mbps_value(v) : _whole(v);
      if (!mbps) return std::nullopt;
      // Zero is left out of the record, just like a missing value.
      if (*mbps != 0) _put(n, key, *mbps);
    }
    // The kind of value decides, not the type: a map carries the password inside, a text is the
    // password itself.
    if (const Node* obfs = _get(o, "obfs"); obfs != nullptr && obfs->is_object()) {
      std::string pw = _text_at(*obfs, "password");
      if (!pw.empty()) _put(n, "obfs_password", std::move(pw));
    } else if (obfs != nullptr && obfs->is_string() && !obfs->get_ref<const std::string&>().empty()) {
      _put(n, "obfs_password", _text(obfs));
    }
  } else if (type == "tuic") {
    _put(n, "uuid", _text_at(o, "uuid"));
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "wireguard") {
    _put(n, "private_key", _text_at(o, "private_key"));
    if (const Node* peers = _get(o, "peers");
        peers != nullptr && peers->is_array() && !peers->empty() && (*peers)[0].is_object()) {
      // Only the first peer is read. The server and port still come from the outbound itself, not
      // from the peer.
      const Node& peer = (*peers)[0];
      _put(n, "reality_pbk", _text_at(peer, "public_key"));
      const Node* allowed = _get(peer, "allowed_ips");
      if (is_blank(allowed)) allowed = _get(peer, "address");
      _put(n, "wg_allowed", allowed != nullptr ? *allowed : Node());
    }
    const Node* local = _get(o, "local_address");
    // A missing value still gets its key, here as empty text, while `wg_allowed` above gets an
    // empty Node.
    _put(n, "wg_local", local != nullptr ? *local : Node(""));
  } else if (type == "ssh") {
    const Node* user = _get(o, "user");
    // A missing or null user means "root"; an empty text is kept as given.
    _put(n, "username", (user == nullptr || user->is_null()) ? std::string("root") : _text(user));
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "anytls" || type == "shadowtls") {
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "socks" || type == "http") {
    _put(n, "username", _text_at(o, "username"));
    _put(n, "password", _text_at(o, "password"));
  }

  // Keys beyond the original record, appended at the end.
  if (const Node* utls = _get(tls, "utls"); utls != nullptr && utls->is_object() && _truth(_get(*utls, "enabled"))) {
    put_if(n, "fingerprint", _text_at(*utls, "fingerprint"));
  }
  if (type == "vmess") put_if(n, "security", _text_at(o, "security"));
  // Early data is read for WebSocket only, even if another transport carries the field.
  if (ttype == "ws") {
    const std::int64_t early = _whole(_get(tr, "max_early_data")).value_or(0);
    if (early > 0) {
      _put(n, "max_early_data", early);
      put_if(n, "early_data_header_name", _text_at(tr, "early_data_header_name"));
    }
  }
  if (type == "hysteria" || type == "hysteria2") {
    Node ports = hopping_ports(_get(o, "server_ports"));
    if (!ports.empty()) {
      _put(n, "server_ports", std::move(ports));
      put_if(n, "hop_interval", hop_interval_text(_get(o, "hop_interval")));
    }
    if (const Node* obfs = _get(o, "obfs"); type == "hysteria2" && obfs != nullptr && obfs->is_object()) {
      put_if(n, "obfs", _text_at(*obfs, "type"));
    }
  }
  if (type == "shadowsocks" && !_text_at(o, "plugin").empty()) {
    _put(n, "plugin", _text_at(o, "plugin"));
    _put(n, "plugin_opts", _text_at(o, "plugin_opts"));
  }
  if (type == "tuic") {
    put_if(n, "congestion_control", _text_at(o, "congestion_control"));
    put_if(n, "udp_relay_mode", _text_at(o, "udp_relay_mode"));
  }
  return n;
}

// One WireGuard entry of a sing-box `endpoints` list (sing-box 1.11 and later): the server is its
// first peer. Nothing when it is no WireGuard endpoint or its numbers are not whole numbers.
std::optional<Node> _singbox_endpoint_to_node(const Node& e) {
  if (!e.is_object() || _lower(_text_at(e, "type")) != "wireguard") return std::nullopt;
  static const Node no_peer = Node::object();
  const Node* peers = _get(e, "peers");
  // Without a usable first peer the lookups go to an empty map, which leaves the server empty.
  // NodeListSink::add does not keep such an entry and counts it as skipped.
  const Node& peer =
      (peers != nullptr && peers->is_array() && !peers->empty() && (*peers)[0].is_object()) ? (*peers)[0] : no_peer;
  const std::string server = _text_at(peer, "address");
  const std::optional<std::int64_t> port = _whole(_get(peer, "port"));
  const std::optional<std::int64_t> mtu = _whole(_get(e, "mtu"));
  // Port 0 passes. An MTU that cannot be read refuses the endpoint, whereas one of zero or less is
  // accepted and simply not written further down.
  if (!port || *port < 0 || *port > 65535 || !mtu) return std::nullopt;
  std::string name = _text_at(e, "tag");
  if (name.empty()) name = "wireguard-" + server;

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "wireguard");
  _put(n, "name", std::move(name));
  _put(n, "server", server);
  _put(n, "port", *port);
  _put(n, "private_key", _text_at(e, "private_key"));
  _put(n, "reality_pbk", _text_at(peer, "public_key"));
  const Node* allowed = _get(peer, "allowed_ips");
  _put(n, "wg_allowed", allowed != nullptr ? *allowed : Node());
  const Node* local = _get(e, "address");
  _put(n, "wg_local", local != nullptr ? *local : Node(""));
  put_if(n, "pre_shared_key", _text_at(peer, "pre_shared_key"));
  if (const Node* reserved = _get(peer, "reserved"); reserved != nullptr && reserved->is_array()) {
    _put(n, "reserved", *reserved);
  }
  if (*mtu > 0) _put(n, "mtu", *mtu);
  return n;
}

}  // namespace orvane::nodes::detail

namespace orvane {

using namespace nodes::detail;

// Fills `result` as it goes, so whatever was collected before an exception is still returned. A
// text over the size limit, or one that is empty after trimming, gives an empty result with no
// flag or count set.
ParsedNodes parse_subscription_nodes(std::string_view text, std::size_t max_nodes) noexcept {
  ParsedNodes result;
  std::vector<Node>& out = result.nodes;
  // Checked before any cleaning or decoding, so the cost of those steps is bounded by the limit.
  if (text.size() > MAX_SUBSCRIPTION_BYTES) return result;
  try {
    // Declared before the view is taken and kept for the whole block, because the returned view
    // may refer to this buffer.
    std::string clean;
    text = _utf8_view(text, clean);
    const std::string_view t = _trim(text);
    if (t.empty()) return result;

    // Looking at one character spares YAML and link lists a JSON read. Leading comments are passed
    // over, so a commented configuration is still recognised.
    const char first = first_json_char(t);
    if (first == '{' || first == '[') {
      // The member lists of selector and urltest outbounds are never read. Outbounds come only
      // from a root object's list, which the sink receives; WireGuard of sing-box 1.11 and later
      // sits in the `endpoints` list, read apart when the text names it.
      SingBoxSink sink(max_nodes);
      const JsonPick pick{"outbounds", {"outbounds"}, &sink};
      if (_read_json(t, /*comments=*/true, &pick)) {
        // A cheap text search that saves the second read for documents without the key. A hit may
        // lie anywhere in the text; the reader then decides whether there is such a list.
        if (_contains(t, "\"endpoints\"")) {
          EndpointSink endpoints(max_nodes);
          const JsonPick endpoint_pick{"endpoints", {}, &endpoints};
          if (_read_json(t, /*comments=*/true, &endpoint_pick)) {
            result.over_limit = endpoints.over_limit;
            sink.skipped += endpoints.skipped;
            for (Node& n : endpoints.nodes) {
              // Each sink had the full limit to itself, so the merged list is capped again. With a
              // limit of 100, 98 outbounds and 5 endpoints, two endpoints are added and the result
              // is marked as cut.
              if (sink.nodes.size() >= max_nodes) {
                result.over_limit = true;
                break;
              }
              sink.nodes.push_back(std::move(n));
            }
          }
        }
        // Only a document that gave nodes ends the search. Otherwise the sink's counts are
        // discarded with it and the flag is cleared below, so the next format starts afresh.
        if (!sink.nodes.empty()) {
          result.over_limit = result.over_limit || sink.over_limit;
          result.skipped = sink.skipped;
          result.unsupported = std::move(sink.unsupported);
          out = std::move(sink.nodes);
          return result;
        }
        result.over_limit = false;
      }
      // A SIP008 document: {"version": 1, "servers": [Shadowsocks servers]}.
      if (_contains(t, "\"servers\"")) {
        const std::optional<Node> doc = parse_json(t, JsonReadOptions{MAX_JSON_DEPTH, true});
        const Node* servers = doc ? _get(*doc, "servers") : nullptr;
        if (servers != nullptr && servers->is_array()) {
          std::size_t skipped = 0;
          for (const Node& entry : *servers) {
            if (out.size() >= max_nodes) {
              result.over_limit = true;
              break;
            }
            std::optional<Node> n = sip008_server_to_node(entry);
            // The server is checked before the name, in the same order as in NodeListSink::add.
            if (!n || _text_at(*n, "server").empty()) {
              ++skipped;
            } else if (!_is_info_node(_text_at(*n, "name"))) {
              out.push_back(std::move(*n));
            }
          }
          if (!out.empty()) {
            result.skipped = skipped;
            return result;
          }
          result.over_limit = false;
        }
      }
    }
    // A text search decides whether YAML is worth loading. A false hit does little harm: if no
    // nodes come out, the text goes on to be read as share links.
    if (_contains(t, "proxies:") || _contains(t, "proxy-groups:") || _contains(t, "Proxy:")) {
      std::size_t skipped = 0;
      std::vector<std::string> unsupported;
      if (const std::optional<Node> doc = _load_yaml(t, "proxies"))
        parse_clash(*doc, "proxies", out, max_nodes, result.over_limit, skipped, unsupported);
      // Clash's first releases named the list `Proxy`.
      if (out.empty() && _contains(t, "Proxy:")) {
        // Forgets the counts of the first attempt, so the result describes only the list that
        // supplied the nodes.
        skipped = 0;
        unsupported.clear();
        if (const std::optional<Node> doc = _load_yaml(t, "Proxy"))
          parse_clash(*doc, "Proxy", out, max_nodes, result.over_limit, skipped, unsupported);
      }
      if (!out.empty()) {
        result.skipped = skipped;
        result.unsupported = std::move(unsupported);
        return result;
      }
      result.over_limit = false;
    }

    const std::string decoded = _utf8_clean(_b64decode(t), false);
    // The decoded text is used only if it holds a link, and either has several lines or the
    // original has no link of its own. A Base64 block that holds a single link is therefore
    // decoded, while a plain list of links is kept unless its decoding has both a link and a line
    // break.
    const bool use_decoded = _contains(decoded, "://") && (_contains(decoded, "\n") || !_contains(t, "://"));
    // A view into `decoded` or the original text; `decoded` has to live until the loop is done.
    const std::string_view body = use_decoded ? std::string_view(decoded) : t;
    for (std::string_view line : _split_lines(body)) {
      line = _trim(line);
      if (line.empty()) continue;
      // Blank lines are passed over before this test, so trailing empty lines do not mark a full
      // list as cut.
      if (out.size() >= max_nodes) {
        result.over_limit = true;
        break;
      }
      std::optional<Node> n;
      if (_contains(line, "://")) n = parse_share_link(line);
      // Three outcomes: a parsed link is kept; a line whose scheme has no parser is listed by that
      // scheme; anything else, such as a damaged link of a known scheme or a line of plain text,
      // is counted as skipped.
      if (n) {
        out.push_back(std::move(*n));
      } else if (std::string scheme = _link_scheme(line); !scheme.empty() && !has_parser(scheme)) {
        note_unsupported(result.unsupported, std::move(scheme));
      } else {
        ++result.skipped;
      }
    }
  } catch (...) {
    // Out of memory part-way: keep what was parsed.
  }
  return result;
}

// Joins the names in the order they were found, as in "不支持的协议：a、b". Empty when there are none, so
// the caller can test the text itself.
std::string unsupported_protocols_text(const ParsedNodes& parsed) {
  if (parsed.unsupported.empty()) return {};
  std::string text = "不支持的协议：";
  for (std::size_t i = 0; i < parsed.unsupported.size(); ++i) {
    if (i > 0) text += "、";
    text += parsed.unsupported[i];
  }
  return text;
}

// Uses the default node limit and gives up the flag, the counts and the unsupported names; call
// parse_subscription_nodes when the reason for a short or empty list matters.
std::vector<Node> parse_subscription_text(std::string_view text) noexcept {
  return std::move(parse_subscription_nodes(text).nodes);
}

}  // namespace orvane
