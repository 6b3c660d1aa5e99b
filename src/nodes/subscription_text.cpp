#include "nodes/subscription_text.h"

#include <string>

#include "nodes/base64.h"
#include "nodes/json_reader.h"
#include "nodes/node_id.h"
#include "nodes/share_links.h"
#include "nodes/text_util.h"
#include "nodes/yaml_loader.h"

namespace orvane::nodes::detail {

namespace {

bool tls_by_default(std::string_view type) {
  for (std::string_view t : {"trojan", "vless", "hysteria", "hysteria2", "tuic", "vmess", "anytls", "shadowtls"}) {
    if (t == type) return true;
  }
  return false;
}

std::string clash_type(const Node& p) {
  const std::string t = _lower(_trim(_text_at(p, "type")));
  for (const auto& [from, to] : CLASH_TYPE_MAP) {
    if (from == t) return std::string(to);
  }
  return t;
}

// The first non-empty text among the given keys, else empty.
std::string first_text(const Node& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = _text_at(obj, k);
    if (!v.empty()) return v;
  }
  return {};
}

// A non-empty map under `key`, else nullptr.
const Node* option_map(const Node& p, std::string_view key) {
  const Node* v = _get(p, key);
  return (v != nullptr && v->is_object() && !v->empty()) ? v : nullptr;
}

// A port number the configuration can use; 0 stays (it means "none given").
bool is_port(std::int64_t port) { return port >= 0 && port <= 65535; }

bool has_member(const Node& n, std::string_view key) { return _get(n, key) != nullptr; }

// Empty for null, empty text and empty containers.
bool is_blank(const Node* v) {
  if (v == nullptr || v->is_null()) return true;
  if (v->is_array() || v->is_object()) return v->empty();
  return _text(v).empty();
}

// A host value that may be a list: the first entry's text, else the value's own text.
std::string first_or_text(const Node& v) { return v.is_array() ? (v.empty() ? std::string() : _text(v[0])) : _text(v); }

bool is_non_node_outbound(const Node& o) {
  const Node* t = _get(o, "type");
  if (t == nullptr || !t->is_string()) return false;
  for (std::string_view x : SINGBOX_NON_NODE_TYPES) {
    if (t->get_ref<const std::string&>() == x) return true;
  }
  return false;
}

// Converts each outbound as the reader completes it.
class SingBoxSink : public JsonEntrySink {
 public:
  void restart() override { nodes.clear(); }
  void entry(Node&& o) override {
    if (!o.is_object() || is_non_node_outbound(o)) return;
    std::optional<Node> n = _singbox_outbound_to_node(o);
    if (!n) return;
    if (_text_at(*n, "server").empty() || !is_supported_type(_text_at(*n, "type")) ||
        _is_info_node(_text_at(*n, "name"))) {
      return;
    }
    nodes.push_back(std::move(*n));
  }
  std::vector<Node> nodes;
};

void parse_clash(const Node& doc, std::vector<Node>& out) {
  const Node* proxies = _get(doc, "proxies");
  if (proxies == nullptr || !proxies->is_array()) return;
  out.reserve(proxies->size());
  for (const Node& p : *proxies) {
    std::optional<Node> n = _clash_proxy_to_node(p);
    if (!n || !is_supported_type(_text_at(*n, "type")) || _is_info_node(_text_at(*n, "name"))) continue;
    out.push_back(std::move(*n));
  }
}

}  // namespace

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

std::optional<Node> _clash_proxy_to_node(const Node& p) {
  if (!p.is_object()) return std::nullopt;
  const std::string type = clash_type(p);
  const std::string server = _text_at(p, "server");
  std::string name = _text_at(p, "name");
  if (name.empty()) name = type + "-" + server;
  const std::string security = _lower(_trim(_text_at(p, "security")));
  const std::optional<std::int64_t> port = _whole(_get(p, "port"));
  if (!port || !is_port(*port)) return std::nullopt;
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

  bool has_transport = true;
  if (const Node* ws = option_map(p, "ws-opts")) {
    _put(n, "transport", "ws");
    _put(n, "path", _text_at(*ws, "path"));
    const Node* headers = _get(*ws, "headers");
    if (headers == nullptr) {
      _put(n, "host_header", "");
    } else if (headers->is_object()) {
      _put(n, "host_header", first_text(*headers, {"Host", "host"}));
    }
  } else if (const Node* grpc = option_map(p, "grpc-opts")) {
    _put(n, "transport", "grpc");
    _put(n, "path", _text_at(*grpc, "grpc-service-name"));
  } else if (const Node* h2 = option_map(p, "h2-opts")) {
    _put(n, "transport", "h2");
    std::string path = _text_at(*h2, "path");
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
    } else {
      has_transport = false;
    }
  }

  if (type == "shadowsocks") {
    _put(n, "method", first_text(p, {"cipher", "encryption"}));
    _put(n, "password", _text_at(p, "password"));
  } else if (type == "vmess") {
    _put(n, "uuid", _text_at(p, "uuid"));
    const std::optional<std::int64_t> aid = _whole(has_member(p, "alterId") ? _get(p, "alterId") : _get(p, "alter_id"));
    if (!aid) return std::nullopt;
    _put(n, "alterId", *aid);
    if (!has_transport) _put(n, "transport", "tcp");
  } else if (type == "vless") {
    _put(n, "uuid", _text_at(p, "uuid"));
    _put(n, "flow", _text_at(p, "flow"));
    const Node* ro = _get(p, "reality-opts");
    const bool ro_map = ro != nullptr && ro->is_object();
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
    const std::optional<std::int64_t> up = _whole(_get(p, "up"));
    const std::optional<std::int64_t> down = _whole(_get(p, "down"));
    if (!up || !down) return std::nullopt;
    _put(n, "up_mbps", *up);
    _put(n, "down_mbps", *down);
    if (!is_blank(_get(p, "obfs"))) _put(n, "obfs_password", _text_at(p, "obfs-password"));
  } else if (type == "tuic") {
    _put(n, "uuid", _text_at(p, "uuid"));
    _put(n, "password", _text_at(p, "password"));
  } else if (type == "wireguard") {
    _put(n, "private_key", _text_at(p, "private-key"));
    _put(n, "reality_pbk", _text_at(p, "public-key"));
  } else if (type == "socks" || type == "http") {
    _put(n, "username", _text_at(p, "username"));
    _put(n, "password", _text_at(p, "password"));
  } else if (type == "anytls") {
    _put(n, "password", _text_at(p, "password"));
  }
  return n;
}

std::optional<Node> _singbox_outbound_to_node(const Node& o) {
  if (!o.is_object()) return std::nullopt;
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
  _put(n, "alpn", std::move(alpn));

  if (const Node* r = _get(tls, "reality"); r != nullptr && r->is_object() && _truth(_get(*r, "enabled"))) {
    _put(n, "reality", true);
    _put(n, "reality_pbk", _text_at(*r, "public_key"));
    _put(n, "reality_sid", _text_at(*r, "short_id"));
  }

  const std::string ttype = _text_at(tr, "type");
  if (!ttype.empty()) {
    std::string path = _text_at(tr, "path");
    if (path.empty() && ttype == "grpc") path = _text_at(tr, "service_name");
    std::string host_header;
    if (const Node* h = _get(tr, "headers"); h != nullptr && h->is_object()) {
      if (const Node* host = _get(*h, "Host")) host_header = first_or_text(*host);
    }
    if (ttype == "http") {
      if (const Node* host = _get(tr, "host"); !is_blank(host)) host_header = first_or_text(*host);
    }
    _put(n, "transport", ttype);
    _put(n, "path", std::move(path));
    _put(n, "host_header", std::move(host_header));
  }

  if (type == "shadowsocks") {
    const Node* m = _get(o, "method");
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
    _put(n, "password", first_text(o, {"password", "auth"}));
    for (const char* key : {"up_mbps", "down_mbps"}) {
      const Node* v = _get(o, key);
      if (v == nullptr) continue;
      const std::optional<std::int64_t> mbps = _whole(v);
      if (!mbps) return std::nullopt;
      if (*mbps != 0) _put(n, key, *mbps);
    }
    if (const Node* obfs = _get(o, "obfs"); obfs != nullptr && obfs->is_object()) {
      std::string pw = _text_at(*obfs, "password");
      if (!pw.empty()) _put(n, "obfs_password", std::move(pw));
    }
  } else if (type == "tuic") {
    _put(n, "uuid", _text_at(o, "uuid"));
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "wireguard") {
    _put(n, "private_key", _text_at(o, "private_key"));
    if (const Node* peers = _get(o, "peers");
        peers != nullptr && peers->is_array() && !peers->empty() && (*peers)[0].is_object()) {
      const Node& peer = (*peers)[0];
      _put(n, "reality_pbk", _text_at(peer, "public_key"));
      const Node* allowed = _get(peer, "allowed_ips");
      if (is_blank(allowed)) allowed = _get(peer, "address");
      _put(n, "wg_allowed", allowed != nullptr ? *allowed : Node());
    }
    const Node* local = _get(o, "local_address");
    _put(n, "wg_local", local != nullptr ? *local : Node(""));
  } else if (type == "ssh") {
    const Node* user = _get(o, "user");
    _put(n, "username", (user == nullptr || user->is_null()) ? std::string("root") : _text(user));
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "anytls" || type == "shadowtls") {
    _put(n, "password", _text_at(o, "password"));
  } else if (type == "socks" || type == "http") {
    _put(n, "username", _text_at(o, "username"));
    _put(n, "password", _text_at(o, "password"));
  }
  return n;
}

}  // namespace orvane::nodes::detail

namespace orvane {

using namespace nodes::detail;

std::vector<Node> parse_subscription_text(std::string_view text) noexcept {
  std::vector<Node> out;
  if (text.size() > MAX_SUBSCRIPTION_BYTES) return out;
  try {
    std::string clean;
    text = _utf8_view(text, clean);
    const std::string_view t = _trim(text);
    if (t.empty()) return out;

    if (t.front() == '{' || t.front() == '[') {
      // The member lists of selector and urltest outbounds are never read. Outbounds come only
      // from a root object's list, which the sink receives.
      SingBoxSink sink;
      const JsonPick pick{"outbounds", {"outbounds"}, &sink};
      if (_read_json(t, /*comments=*/true, &pick) && !sink.nodes.empty()) return std::move(sink.nodes);
    }
    if (_contains(t, "proxies:") || _contains(t, "proxy-groups:")) {
      if (const std::optional<Node> doc = _load_yaml(t, "proxies")) parse_clash(*doc, out);
      if (!out.empty()) return out;
    }

    const std::string decoded = _utf8_clean(_b64decode(t), false);
    const bool use_decoded = _contains(decoded, "://") && (_contains(decoded, "\n") || !_contains(t, "://"));
    const std::string_view body = use_decoded ? std::string_view(decoded) : t;
    for (std::string_view line : _split_lines(body)) {
      line = _trim(line);
      if (line.empty() || !_contains(line, "://")) continue;
      if (std::optional<Node> n = parse_share_link(line)) out.push_back(std::move(*n));
    }
  } catch (...) {
    // Out of memory part-way: keep what was parsed.
  }
  return out;
}

}  // namespace orvane
