#include "nodes/share_links.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "nodes/base64.h"
#include "nodes/node_id.h"
#include "nodes/text_util.h"

namespace orvane {

using namespace nodes::detail;

namespace {

struct LinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=2" at "&". Pieces without "=" are no parameters; their names go to `bare` when
// given ("?udp&ws"). Nothing is percent-decoded.
Query split_query(std::string_view q, std::vector<std::string>* bare = nullptr) {
  Query out;
  while (true) {
    const std::size_t amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    } else if (bare != nullptr && !piece.empty()) {
      bare->emplace_back(piece);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The last value of a parameter.
std::optional<std::string> last_value(const Query& query, std::string_view name) {
  for (auto it = query.rbegin(); it != query.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

// A link split by standard URL syntax. Nothing in it is percent-decoded.
struct UrlParts {
  std::string scheme;                   // lowercase
  std::optional<std::string> userinfo;  // everything before the authority's last "@"
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;  // lowercase, without IPv6 brackets
  std::string port_text;
  std::optional<int> port;  // set when port_text is one number 0-65535
  Query query;
  std::vector<std::string> bare;  // names written without a value ("?udp&ws")
  std::string fragment;

  std::optional<std::string> param(std::string_view name) const { return last_value(query, name); }
  std::string param_or(std::string_view name, std::string_view fallback) const {
    auto v = param(name);
    return v ? *v : std::string(fallback);
  }
  // The first parameter of `names` that is present and not empty, percent-decoded; else empty.
  std::string any_param(std::initializer_list<std::string_view> names) const {
    for (std::string_view n : names) {
      if (auto v = param(n); v && !v->empty()) return _percent_decode(*v);
    }
    return {};
  }
};

// Lowercases a host name up to an IPv6 zone ("%eth0"), which keeps its case.
std::string lower_host(std::string_view h) {
  const std::size_t pct = h.find('%');
  if (pct == std::string_view::npos) return _lower(h);
  return _lower(h.substr(0, pct)) + std::string(h.substr(pct));
}

// A port written as decimal digits, 0 to 65535.
std::optional<int> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// `port_list`: the port may be a list of ports and ranges ("443,5000-6000"), which the parser
// reads itself; otherwise a port that is not one number 0-65535 makes the link give nothing.
UrlParts split_url(std::string_view link, bool port_list = false) {
  // Tabs and line breaks inside a URL are dropped, as URL readers do.
  std::string url;
  url.reserve(link.size());
  for (char c : link) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  UrlParts u;
  std::string_view rest(url);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) throw LinkError("no scheme");
  u.scheme = _lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);

  std::string_view netloc;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    netloc = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const bool open_br = netloc.find('[') != std::string_view::npos;
  const bool close_br = netloc.find(']') != std::string_view::npos;
  if (open_br != close_br) throw LinkError("invalid IPv6 URL");

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t qmark = rest.find('?');
  if (qmark != std::string_view::npos) u.query = split_query(rest.substr(qmark + 1), &u.bare);

  // User information is everything before the last "@" of the authority.
  std::string_view hostinfo = netloc;
  const std::size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
    u.userinfo = std::string(info);
    const std::size_t c = info.find(':');
    u.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
  }
  std::string_view hostname;
  std::string_view port;
  const std::size_t br = hostinfo.find('[');
  if (br != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(br + 1);
    const std::size_t close = bracketed.find(']');
    hostname = bracketed.substr(0, close);
    if (close != std::string_view::npos) {
      const std::string_view after = bracketed.substr(close + 1);
      const std::size_t c = after.find(':');
      if (c != std::string_view::npos) port = after.substr(c + 1);
    }
  } else {
    const std::size_t c = hostinfo.find(':');
    hostname = hostinfo.substr(0, c);
    if (c != std::string_view::npos) port = hostinfo.substr(c + 1);
  }
  u.host = lower_host(hostname);
  u.port_text = std::string(port);
  if (!port.empty()) {
    u.port = port_number(port);
    if (!u.port && !port_list) throw LinkError("port is not a number from 0 to 65535");
  }
  return u;
}

std::string name_or(std::string name, std::string_view prefix, std::string_view host) {
  if (!name.empty()) return name;
  std::string out(prefix);
  out += '-';
  out += host;
  return out;
}

bool truthy_text(std::string_view v) {
  const std::string t = _ascii_lower(_trim(v));
  return t == "1" || t == "true";
}

// A switch written as "name=1", "name=true" or the bare name.
bool switched_on(const UrlParts& u, std::string_view name) {
  for (const std::string& b : u.bare) {
    if (b == name) return true;
  }
  return truthy_text(u.param_or(name, ""));
}

// Every `alpn` value of the link, percent-decoded, joined by ",": "h3,spdy/3.1" and
// "alpn=h3&alpn=spdy/3.1" both keep both names.
std::string alpn_text(const UrlParts& u) {
  std::string out;
  for (const auto& [k, v] : u.query) {
    if (k != "alpn" || v.empty()) continue;
    if (!out.empty()) out += ',';
    out += _percent_decode(v);
  }
  return out;
}

// The first name of a comma-separated host list ("a.example,b.example").
std::string first_name(std::string_view hosts) { return std::string(_trim(hosts.substr(0, hosts.find(',')))); }

// Text written only in the base64 alphabet (standard or URL-safe) with at most two "=" of
// padding at its end: the strict test for values that may be either base64 or plain text.
bool strict_base64(std::string_view t) {
  std::size_t pad = 0;
  while (pad < t.size() && pad < 2 && t[t.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = t.substr(0, t.size() - pad);
  if (body.empty() || body.size() % 4 == 1) return false;
  for (char c : body) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "user:pass" from user information that is base64 of it; nothing when the text is not strict
// base64 of well-formed UTF-8 holding a ":".
std::optional<std::pair<std::string, std::string>> base64_credentials(std::string_view info) {
  if (!strict_base64(info)) return std::nullopt;
  const std::string decoded = _b64decode(info);
  const std::size_t c = decoded.find(':');
  if (decoded.empty() || c == std::string::npos || !_utf8_valid(decoded)) return std::nullopt;
  for (unsigned char ch : decoded) {
    if (ch < 0x20 || ch == 0x7f) return std::nullopt;
  }
  return std::make_pair(decoded.substr(0, c), decoded.substr(c + 1));
}

// The position of the first ";" that no backslash escapes, or npos.
std::size_t unescaped_semicolon(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == ';') {
      return i;
    }
  }
  return std::string_view::npos;
}

// ---- transports of the V2Ray-family links (vmess, vless, trojan) ----

std::string unsupported_transport(std::string_view what) { return "不支持的传输方式：" + std::string(what); }

// The transports the configuration can write. Everything else would connect as something the
// provider did not mean.
bool expressible_transport(std::string_view t) {
  for (std::string_view x : {"tcp", "ws", "grpc", "http", "h2", "httpupgrade", "quic", ""}) {
    if (x == t) return true;
  }
  return false;
}

// TCP with the HTTP header disguise ("headerType=http"). Without TLS the core's HTTP transport
// speaks exactly that, plain HTTP/1.1; with TLS it speaks HTTP/2, which such a server does not
// read, so that node stays TCP and unusable.
bool http_disguise(std::string_view transport, std::string_view header) {
  return (transport == "tcp" || transport.empty()) && _ascii_lower(header) == "http";
}

// Why a transport cannot be written, or empty. `header` is the TCP header type.
std::string transport_reason(std::string_view transport, std::string_view header) {
  if (!expressible_transport(transport)) return unsupported_transport(transport);
  if (http_disguise(transport, header)) return unsupported_transport("tcp（HTTP 伪装）");
  return {};
}

// WebSocket early data written into the path ("/ws?ed=2048"): the size, and the path without it.
struct EarlyData {
  std::string path;
  std::int64_t max_early_data = 0;
};

EarlyData split_early_data(std::string_view path) {
  EarlyData out{std::string(path), 0};
  const std::size_t q = path.find('?');
  if (q == std::string_view::npos) return out;
  std::string kept;
  std::int64_t ed = 0;
  for (const auto& [k, v] : split_query(path.substr(q + 1))) {
    const std::optional<std::int64_t> n = parse_int(v);
    if (k == "ed" && n && *n > 0) {
      ed = *n;
      continue;
    }
    kept += kept.empty() ? "" : "&";
    kept += k + "=" + v;
  }
  if (ed == 0) return out;
  out.path = std::string(path.substr(0, q));
  if (!kept.empty()) out.path += "?" + kept;
  out.max_early_data = ed;
  return out;
}

// Keys after the base ones of vless, trojan and vmess links: TLS details, WebSocket early data
// and why the node is unusable. Each only when the link gives it.
void put_link_extras(Node& n, const UrlParts& u, std::string_view transport, std::int64_t early_data,
                     bool with_insecure) {
  if (with_insecure) {
    std::optional<std::string> insecure = u.param("allowInsecure");
    if (!insecure) insecure = u.param("insecure");
    if (insecure) _put(n, "insecure", truthy_text(*insecure));
  }
  if (std::string alpn = alpn_text(u); !alpn.empty()) _put(n, "alpn", std::move(alpn));
  if (std::string fp = u.any_param({"fp"}); !fp.empty()) _put(n, "fingerprint", std::move(fp));
  if (early_data > 0) {
    _put(n, "max_early_data", early_data);
    _put(n, "early_data_header_name", "Sec-WebSocket-Protocol");
  }
  if (std::string why = transport_reason(transport, u.param_or("headerType", "")); !why.empty()) {
    _put(n, "unusable", std::move(why));
  }
}

// The transport, path and early data of a URL-form link. "raw" is the newer name of "tcp"; a
// gRPC service name comes in `serviceName` (the path parameter is the older spelling). Without
// `type`, "ws=1" or a bare "ws" with `wspath` is the short WebSocket form some clients write.
// TCP with the HTTP header disguise and no TLS becomes the HTTP transport (`http_header`); its
// Host is then the first name of `host`.
struct LinkTransport {
  std::string type;
  std::string path;
  std::int64_t early_data = 0;
  bool http_header = false;
};

LinkTransport link_transport(const UrlParts& u, bool tls) {
  LinkTransport t;
  t.type = u.param_or("type", "tcp");
  if (t.type == "raw") t.type = "tcp";
  t.path = _percent_decode(u.param_or("path", ""));
  if (!u.param("type") && switched_on(u, "ws")) {
    t.type = "ws";
    t.path = _percent_decode(u.param_or("wspath", ""));
  }
  if (t.type == "grpc") {
    if (std::string service = u.any_param({"serviceName"}); !service.empty()) t.path = std::move(service);
  } else if (t.type == "ws") {
    EarlyData ed = split_early_data(t.path);
    const std::optional<std::int64_t> param = parse_int(u.param_or("ed", ""));
    if (ed.max_early_data == 0 && param && *param > 0) ed.max_early_data = *param;
    t.path = std::move(ed.path);
    t.early_data = ed.max_early_data;
  } else if (t.type == "httpupgrade") {
    // HTTPUpgrade has no early data: the request is sent without it.
    t.path = split_early_data(t.path).path;
  } else if (!tls && http_disguise(t.type, u.param_or("headerType", ""))) {
    t.type = "http";
    t.http_header = true;
  }
  return t;
}

// REALITY on a vmess or trojan link: the switch and the server's public key and short id.
void put_reality(Node& n, const UrlParts& u) {
  _put(n, "reality", true);
  if (std::string pbk = _percent_decode(u.param_or("pbk", "")); !pbk.empty()) _put(n, "reality_pbk", std::move(pbk));
  if (std::string sid = _percent_decode(u.param_or("sid", "")); !sid.empty()) _put(n, "reality_sid", std::move(sid));
}

// ---- vmess ----

// The URL form of a vmess link (uuid@host:port?type=…&security=…), as the newer share-link format
// writes it.
std::optional<Node> parse_vmess_url(std::string_view link) {
  const UrlParts u = split_url(link);
  const std::string security = u.param_or("security", "");
  const bool reality = security == "reality";
  const LinkTransport t = link_transport(u, security == "tls" || reality);
  std::string sni = u.param_or("sni", "");
  std::string host = _percent_decode(u.param_or("host", ""));
  if (sni.empty()) sni = host;
  if (t.http_header) host = first_name(host);
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "vmess");
  _put(n, "name", name_or(_percent_decode(u.fragment), "vmess", u.host));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0));
  _put(n, "uuid", _percent_decode(u.username.value_or("")));
  _put(n, "alterId", 0);
  _put(n, "tls", security == "tls" || reality);
  _put(n, "sni", std::move(sni));
  _put(n, "transport", t.type);
  _put(n, "path", t.path);
  _put(n, "host_header", host);
  if (std::string scy = u.any_param({"encryption"}); !scy.empty()) _put(n, "security", std::move(scy));
  if (reality) put_reality(n, u);
  put_link_extras(n, u, t.type, t.early_data, true);
  return n;
}

// ---- the whole-base64 form of vmess and vless links ----
//
// Several mobile clients export "vless://BASE64?remarks=…&tls=1&obfs=websocket&path=…&obfsParam=…
// &peer=…", where BASE64 is "method:uuid@host:port". `obfs` names the transport, `obfsParam` is the
// Host header or a JSON object of headers, `peer` (or `sni`) the TLS server name.
struct Base64Link {
  std::string method;
  UrlParts url;  // the link with "uuid@host:port" as its authority
};

std::optional<Base64Link> base64_form(std::string_view link) {
  const std::size_t sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view rest = link.substr(sep + 3);
  const std::size_t end = rest.find_first_of("?#/");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const std::string encoded = _percent_decode(authority);
  if (!strict_base64(encoded)) return std::nullopt;
  const std::string decoded = _b64decode(encoded);
  if (!_utf8_valid(decoded)) return std::nullopt;
  const std::size_t at = decoded.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string_view credentials = std::string_view(decoded).substr(0, at);
  const std::size_t colon = credentials.find(':');
  const std::string_view host = std::string_view(decoded).substr(at + 1);
  if (colon == std::string_view::npos || host.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  Base64Link out;
  out.method = std::string(credentials.substr(0, colon));
  std::string rebuilt(link.substr(0, sep + 3));
  rebuilt += credentials.substr(colon + 1);
  rebuilt += '@';
  rebuilt += host;
  if (end != std::string_view::npos) rebuilt += rest.substr(end);
  out.url = split_url(rebuilt);
  return out;
}

// The transport word of `obfs`: "websocket" is "ws", "none" plain TCP; other words are kept, and
// those the configuration cannot write make the node unusable.
std::string base64_form_transport(std::string_view obfs) {
  std::string t = _ascii_lower(_trim(obfs));
  if (t.empty() || t == "none") return "tcp";
  if (t == "websocket") return "ws";
  return t;
}

// `obfsParam`: the Host header itself, or a JSON object of headers holding it.
std::string base64_form_host(const std::string& param) {
  if (param.empty() || param.front() != '{') return param;
  const std::optional<Node> headers = parse_json(param);
  if (!headers || !headers->is_object()) return {};
  for (const auto& [key, value] : headers->items()) {
    if (_ascii_lower(key) == "host") return _text(value);
  }
  return {};
}

Node base64_form_node(std::string_view type, const Base64Link& b) {
  const UrlParts& u = b.url;
  const bool vless = type == "vless";
  const std::string transport = base64_form_transport(u.any_param({"obfs"}));
  std::string path = u.any_param({"path"});
  EarlyData ed;
  if (transport == "ws") {
    ed = split_early_data(path);
    path = ed.path;
  } else if (transport == "httpupgrade") {
    path = split_early_data(path).path;
  }
  std::string name = u.any_param({"remarks"});
  if (name.empty()) name = _percent_decode(u.fragment);
  // xtls=2 is the Vision flow; xtls=1 the older direct flow, which the core no longer has.
  const std::string xtls = u.param_or("xtls", "");
  std::string flow;
  if (vless && xtls == "2") flow = "xtls-rprx-vision";
  if (vless && xtls == "1") flow = "xtls-rprx-direct";
  const bool tls = truthy_text(u.param_or("tls", "")) || !flow.empty();

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", std::string(type));
  if (vless) {
    _put(n, "uuid", _percent_decode(u.username.value_or("")));
    _put(n, "server", u.host);
    _put(n, "port", u.port.value_or(0));
    _put(n, "name", name_or(std::move(name), "vless", u.host));
    _put(n, "tls", tls);
    _put(n, "reality", false);
    _put(n, "sni", u.any_param({"peer", "sni"}));
    _put(n, "flow", flow);
  } else {
    const std::string aid = u.param_or("alterId", "");
    const std::optional<std::int64_t> alter_id = aid.empty() ? std::optional<std::int64_t>(0) : parse_int(aid);
    if (!alter_id || *alter_id < 0) throw LinkError("alterId is not a whole number");
    _put(n, "name", name_or(std::move(name), "vmess", u.host));
    _put(n, "server", u.host);
    _put(n, "port", u.port.value_or(0));
    _put(n, "uuid", _percent_decode(u.username.value_or("")));
    _put(n, "alterId", *alter_id);
    _put(n, "tls", tls);
    _put(n, "sni", u.any_param({"peer", "sni"}));
  }
  _put(n, "transport", transport);
  _put(n, "path", std::move(path));
  _put(n, "host_header", base64_form_host(u.any_param({"obfsParam"})));
  if (!vless && !b.method.empty()) _put(n, "security", b.method);
  put_link_extras(n, u, transport, ed.max_early_data, true);
  if (flow == "xtls-rprx-direct" && !n.contains("unusable")) _put(n, "unusable", "不支持的流控：" + flow);
  return n;
}

}  // namespace

std::optional<Node> parse_vmess(std::string_view link) {
  std::string_view body = link.size() > 8 ? link.substr(8) : std::string_view();
  // A name after "#" is not part of the base64 body.
  std::string fragment;
  if (const std::size_t hash = body.find('#'); hash != std::string_view::npos) {
    fragment = _percent_decode(body.substr(hash + 1));
    body = body.substr(0, hash);
  }
  const std::string raw = _b64decode(body);
  const std::optional<Node> doc = parse_json(raw);
  if (!doc || !doc->is_object()) {
    if (std::optional<Base64Link> b = base64_form(link)) return base64_form_node("vmess", *b);
    // Base64 holds no "@": a body with one is the URL form.
    if (body.find('@') == std::string_view::npos) return std::nullopt;
    return parse_vmess_url(link);
  }
  const Node& j = *doc;

  const std::optional<std::int64_t> aid = _whole(_get(j, "aid"));
  if (!aid) return std::nullopt;
  // A port that is a number outside 0-65535 is not a usable node; text that is not a number
  // stays port 0.
  const std::optional<std::int64_t> port = _whole(_get(j, "port"));
  if (port && (*port < 0 || *port > 65535)) return std::nullopt;
  const std::string server = _text_at(j, "add");
  const Node* tls = _get(j, "tls");
  std::string sni = _text_at(j, "sni");
  if (sni.empty()) sni = _text_at(j, "host");
  const Node* net = _get(j, "net");
  std::string transport = net ? _text(net) : std::string("tcp");
  std::string path = _text_at(j, "path");
  std::string host = _text_at(j, "host");
  const bool with_tls = tls != nullptr && tls->is_string() && tls->get_ref<const std::string&>() == "tls";
  EarlyData ed;
  if (transport == "ws") {
    ed = split_early_data(path);
    path = ed.path;
  } else if (transport == "httpupgrade") {
    path = split_early_data(path).path;
  } else if (!with_tls && http_disguise(transport, _text_at(j, "type"))) {
    // The HTTP header disguise without TLS: the HTTP transport, with the first of the Host names.
    transport = "http";
    host = first_name(host);
  }
  std::string name = _text_at(j, "ps");
  if (name.empty()) name = std::move(fragment);

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "vmess");
  _put(n, "name", name_or(std::move(name), "vmess", server));
  _put(n, "server", server);
  _put(n, "port", port.value_or(0));
  _put(n, "uuid", _text_at(j, "id"));
  _put(n, "alterId", *aid);
  _put(n, "tls", with_tls);
  _put(n, "sni", std::move(sni));
  _put(n, "transport", transport);
  _put(n, "path", std::move(path));
  _put(n, "host_header", std::move(host));
  if (std::string scy = _text_at(j, "scy"); !scy.empty()) _put(n, "security", std::move(scy));
  if (const Node* insecure = _get(j, "allowInsecure"); insecure != nullptr && !insecure->is_null()) {
    _put(n, "insecure", _truth(insecure));
  }
  // ALPN names as one text "h2,http/1.1" or as a list of names.
  std::string alpn = _text_at(j, "alpn");
  if (const Node* names = _get(j, "alpn"); names != nullptr && names->is_array()) {
    for (const Node& name : *names) {
      const std::string text = _text(name);
      if (text.empty()) continue;
      if (!alpn.empty()) alpn += ',';
      alpn += text;
    }
  }
  if (!alpn.empty()) _put(n, "alpn", std::move(alpn));
  if (std::string fp = _text_at(j, "fp"); !fp.empty()) _put(n, "fingerprint", std::move(fp));
  if (ed.max_early_data > 0) {
    _put(n, "max_early_data", ed.max_early_data);
    _put(n, "early_data_header_name", "Sec-WebSocket-Protocol");
  }
  if (std::string why = transport_reason(transport, _text_at(j, "type")); !why.empty())
    _put(n, "unusable", std::move(why));
  return n;
}

std::optional<Node> parse_vless(std::string_view link) {
  if (std::optional<Base64Link> b = base64_form(link)) return base64_form_node("vless", *b);
  const UrlParts u = split_url(link);
  const std::string security = u.param_or("security", "");
  const LinkTransport t = link_transport(u, security == "tls" || security == "reality");
  std::string host = _percent_decode(u.param_or("host", ""));
  if (t.http_header) host = first_name(host);
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "vless");
  _put(n, "uuid", _percent_decode(u.username.value_or("")));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0));
  _put(n, "name", name_or(_percent_decode(u.fragment), "vless", u.host));
  _put(n, "tls", security == "tls" || security == "reality");
  _put(n, "reality", security == "reality");
  _put(n, "sni", u.param_or("sni", ""));
  _put(n, "flow", u.param_or("flow", ""));
  _put(n, "transport", t.type);
  _put(n, "path", t.path);
  _put(n, "host_header", std::move(host));
  // A REALITY node cannot connect without the server's public key; links carry it (and the short
  // id) as pbk and sid, so they are kept when present.
  if (security == "reality") {
    const std::string pbk = _percent_decode(u.param_or("pbk", ""));
    const std::string sid = _percent_decode(u.param_or("sid", ""));
    if (!pbk.empty()) _put(n, "reality_pbk", pbk);
    if (!sid.empty()) _put(n, "reality_sid", sid);
  }
  put_link_extras(n, u, t.type, t.early_data, true);
  return n;
}

std::optional<Node> parse_trojan(std::string_view link) {
  const UrlParts u = split_url(link);
  std::string sni = u.param_or("sni", "");
  if (sni.empty()) sni = u.param_or("peer", "");
  const std::string security = u.param_or("security", "tls");
  const LinkTransport t = link_transport(u, security != "none");
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "trojan");
  _put(n, "password", _percent_decode(u.username.value_or("")));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 443 : *u.port);
  _put(n, "name", name_or(_percent_decode(u.fragment), "trojan", u.host));
  _put(n, "tls", security != "none");
  _put(n, "sni", std::move(sni));
  _put(n, "transport", t.type);
  _put(n, "path", t.path);
  if (std::string host = u.any_param({"host"}); !host.empty()) {
    _put(n, "host_header", t.http_header ? first_name(host) : std::move(host));
  }
  if (security == "reality") put_reality(n, u);
  put_link_extras(n, u, t.type, t.early_data, true);
  return n;
}

std::optional<Node> parse_ss(std::string_view link) {
  std::string_view body = link.size() > 5 ? link.substr(5) : std::string_view();
  std::string name;
  const std::size_t hash = body.find('#');
  if (hash != std::string_view::npos) {
    name = _percent_decode(body.substr(hash + 1));
    body = body.substr(0, hash);
  }
  // Parameters (SIP002: "host:port/?plugin=…"; the "/" before "?" belongs to the form).
  Query query;
  if (const std::size_t q = body.find('?'); q != std::string_view::npos) {
    query = split_query(body.substr(q + 1));
    body = body.substr(0, q);
    if (!body.empty() && body.back() == '/') body.remove_suffix(1);
  }
  std::string method;
  std::string password;
  std::string host_part;
  // Method and password split at the first ":"; without one the text is the password.
  auto credentials = [&](std::string_view user) {
    const std::size_t c = user.find(':');
    if (c == std::string_view::npos) {
      password = std::string(user);
    } else {
      method = std::string(user.substr(0, c));
      password = std::string(user.substr(c + 1));
    }
  };
  const std::size_t at = body.rfind('@');
  if (at != std::string_view::npos) {
    // SIP002: user information, "@", host, ":", port and perhaps a path. The user information is
    // percent-encoded "method:password", or base64 of it (whose "=" padding may itself be
    // percent-encoded).
    const std::string info = _percent_decode(body.substr(0, at));
    const std::string_view rest = body.substr(at + 1);
    host_part = std::string(rest.substr(0, rest.find('/')));
    credentials(info.find(':') == std::string::npos ? _utf8_clean(_b64decode(info), false) : info);
  } else {
    // The older form: all of "method:password@host:port" in base64. The password may hold "@";
    // the host follows the last one.
    const std::string decoded = _utf8_clean(_b64decode(body), false);
    const std::size_t dat = decoded.rfind('@');
    if (dat != std::string::npos) {
      const std::string_view cred = std::string_view(decoded).substr(0, dat);
      if (cred.find(':') != std::string_view::npos) credentials(cred);
      host_part = decoded.substr(dat + 1);
    } else {
      host_part = decoded;
    }
    host_part = host_part.substr(0, host_part.find('?'));
    if (!host_part.empty() && host_part.back() == '/') host_part.pop_back();
  }
  std::string server;
  std::int64_t port = 0;
  const std::size_t c = host_part.rfind(':');
  if (c != std::string::npos) {
    server = host_part.substr(0, c);
    const std::optional<std::int64_t> p = parse_int(_trim(host_part.substr(c + 1)));
    port = (p && *p >= 0 && *p <= 65535) ? *p : 0;
  }
  // An IPv6 address written in brackets is stored without them, as for every other link.
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') server = server.substr(1, server.size() - 2);

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "shadowsocks");
  _put(n, "name", name_or(std::move(name), "ss", server));
  _put(n, "server", server);
  _put(n, "port", port);
  _put(n, "method", std::move(method));
  _put(n, "password", std::move(password));
  // A plugin is "name;option;option…"; the configuration runs obfs-local (also called
  // simple-obfs) and v2ray-plugin.
  if (const std::optional<std::string> plugin = last_value(query, "plugin"); plugin && !plugin->empty()) {
    const std::string spec = _percent_decode(*plugin);
    // Options are "key=value" pieces joined by ";", where a value may hold "\;", "\=" and "\\";
    // they stay escaped, as the core reads them.
    const std::size_t semi = unescaped_semicolon(spec);
    std::string pname(_trim(std::string_view(spec).substr(0, semi)));
    if (pname == "simple-obfs") pname = "obfs-local";
    const std::string opts = semi == std::string::npos ? std::string() : spec.substr(semi + 1);
    const bool known = pname == "obfs-local" || pname == "v2ray-plugin";
    _put(n, "plugin", pname);
    _put(n, "plugin_opts", opts);
    if (!known) _put(n, "unusable", "不支持的插件：" + pname);
  }
  // Shadowsocks behind ShadowTLS: "shadow-tls" is base64 of {"host", "password", "version"}. The
  // configuration has no form that chains the two, so the node keeps the parameters as its plugin
  // and is marked unusable rather than connecting as plain Shadowsocks to the ShadowTLS port.
  if (const std::optional<std::string> stls = last_value(query, "shadow-tls"); stls && !stls->empty()) {
    const std::optional<Node> doc = parse_json(_b64decode(_percent_decode(*stls)));
    std::string opts;
    if (doc && doc->is_object()) {
      for (const char* key : {"host", "password", "version"}) {
        const std::string value = _text_at(*doc, key);
        if (value.empty()) continue;
        if (!opts.empty()) opts += ';';
        opts += key;
        opts += '=';
        opts += _sip003_escape(value);
      }
    }
    if (!n.contains("plugin")) {
      _put(n, "plugin", "shadow-tls");
      _put(n, "plugin_opts", std::move(opts));
    }
    n["unusable"] = "不支持的插件：shadow-tls";
  }
  return n;
}

namespace {

// Port hopping ports: "443,5000-6000" as sing-box writes them ("443:443", "5000:6000"), and the
// first port. Nothing when a piece is not a port or a rising range of ports.
struct PortList {
  int first = 0;
  std::vector<std::string> ranges;
};

std::optional<PortList> port_list(std::string_view text) {
  PortList out;
  bool first = true;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = _trim(text.substr(0, comma));
    const std::size_t dash = piece.find('-');
    const std::optional<int> lo = port_number(piece.substr(0, dash));
    const std::optional<int> hi = dash == std::string_view::npos ? lo : port_number(piece.substr(dash + 1));
    if (!lo || !hi || *lo == 0 || *hi < *lo) return std::nullopt;
    if (first) out.first = *lo;
    first = false;
    out.ranges.push_back(std::to_string(*lo) + ":" + std::to_string(*hi));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::optional<Node> parse_hysteria(std::string_view link) {
  const UrlParts u = split_url(link, /*port_list=*/true);
  const bool v2 = u.scheme == "hysteria2" || u.scheme == "hy2";
  // Hysteria 2 authenticates with the whole user information ("user:pass" included).
  const std::string user = v2 ? u.userinfo.value_or("") : u.username.value_or("");
  const std::string insecure = u.param_or("insecure", "");
  std::optional<PortList> hops;
  int port = u.port.value_or(0);
  if (!u.port_text.empty() && !u.port) {
    if (!v2) throw LinkError("port is not a number from 0 to 65535");
    hops = port_list(u.port_text);
    if (!hops) throw LinkError("bad port list");
    port = hops->first;
  }
  if (const std::string mport = u.any_param({"mport"}); v2 && !mport.empty()) {
    hops = port_list(mport);
    if (!hops) throw LinkError("bad port list");
    if (port == 0) port = hops->first;
  }
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", v2 ? "hysteria2" : "hysteria");
  _put(n, "password", _percent_decode(user.empty() ? u.param_or("auth", "") : user));
  _put(n, "server", u.host);
  _put(n, "port", port == 0 ? 443 : port);
  _put(n, "name", name_or(_percent_decode(u.fragment), u.scheme, u.host));
  std::string sni = u.param_or("sni", "");
  if (sni.empty()) sni = u.param_or("peer", "");
  _put(n, "sni", std::move(sni));
  _put(n, "insecure", insecure == "1" || insecure == "true");
  if (std::string alpn = alpn_text(u); !alpn.empty()) _put(n, "alpn", std::move(alpn));
  std::string unusable;
  if (v2) {
    if (const std::string obfs = u.any_param({"obfs"}); !obfs.empty()) {
      _put(n, "obfs", obfs);
      _put(n, "obfs_password", u.any_param({"obfs-password"}));
      if (obfs != "salamander") unusable = "不支持的混淆方式：" + obfs;
    }
  } else if (std::string obfs = u.any_param({"obfsParam", "obfs-password"}); !obfs.empty()) {
    _put(n, "obfs_password", std::move(obfs));
  }
  // Bandwidth: "up"/"down" as third-party links write them (units allowed), "upmbps"/"downmbps"
  // in the first version's form.
  auto bandwidth = [&](const char* key, std::string_view name, std::string_view v1_name) {
    const std::string text = u.any_param({name, v1_name});
    if (text.empty()) return;
    const std::optional<std::int64_t> mbps = _mbps(text);
    if (!mbps) throw LinkError("bad bandwidth");
    if (*mbps > 0) _put(n, key, *mbps);
  };
  bandwidth("up_mbps", "up", "upmbps");
  bandwidth("down_mbps", "down", "downmbps");
  if (hops) {
    Node ranges = Node::array();
    for (std::string& r : hops->ranges) ranges.push_back(std::move(r));
    _put(n, "server_ports", std::move(ranges));
    std::string interval = u.any_param({"hop_interval", "hop-interval", "hopInterval"});
    if (!interval.empty()) {
      if (parse_int(interval)) interval += "s";
      _put(n, "hop_interval", std::move(interval));
    }
  }
  if (!unusable.empty()) _put(n, "unusable", std::move(unusable));
  return n;
}

std::optional<Node> parse_socks_http(std::string_view link) {
  const UrlParts u = split_url(link);
  const bool socks = u.scheme.rfind("socks", 0) == 0;
  // An https proxy is reached over TLS, usually on port 443.
  const bool https = u.scheme == "https";
  std::string username = _percent_decode(u.username.value_or(""));
  std::string password = _percent_decode(u.password.value_or(""));
  // Some clients write SOCKS user information as base64 of "user:pass" (its "=" padding perhaps
  // percent-encoded); a name that is not such base64 stays the user name.
  if (socks && !u.password) {
    if (auto credentials = base64_credentials(username)) {
      username = std::move(credentials->first);
      password = std::move(credentials->second);
    }
  }
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", socks ? "socks" : "http");
  _put(n, "username", std::move(username));
  _put(n, "password", std::move(password));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? (socks ? 1080 : https ? 443 : 8080) : *u.port);
  _put(n, "name", name_or(_percent_decode(u.fragment), socks ? "socks" : "http", u.host));
  if (https) {
    _put(n, "tls", true);
    if (std::string sni = u.any_param({"sni"}); !sni.empty()) _put(n, "sni", std::move(sni));
  }
  return n;
}

std::optional<Node> parse_tuic(std::string_view link) {
  const UrlParts u = split_url(link);
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "tuic");
  _put(n, "name", name_or(_percent_decode(u.fragment), "tuic", u.host));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 443 : *u.port);
  _put(n, "uuid", _percent_decode(u.username.value_or("")));
  _put(n, "password", _percent_decode(u.password.value_or("")));
  _put(n, "tls", true);
  _put(n, "sni", u.any_param({"sni", "peer"}));
  _put(n, "insecure", truthy_text(u.any_param({"allow_insecure", "allowInsecure", "insecure"})));
  if (std::string alpn = alpn_text(u); !alpn.empty()) _put(n, "alpn", std::move(alpn));
  if (std::string cc = u.any_param({"congestion_control", "congestion-control"}); !cc.empty()) {
    _put(n, "congestion_control", std::move(cc));
  }
  if (std::string mode = u.any_param({"udp_relay_mode", "udp-relay-mode"}); !mode.empty()) {
    _put(n, "udp_relay_mode", std::move(mode));
  }
  return n;
}

std::optional<Node> parse_anytls(std::string_view link) {
  const UrlParts u = split_url(link);
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "anytls");
  _put(n, "name", name_or(_percent_decode(u.fragment), "anytls", u.host));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 443 : *u.port);
  _put(n, "password", _percent_decode(u.userinfo.value_or("")));
  _put(n, "tls", true);
  // Without a server name the TLS handshake names the server itself.
  std::string sni = u.any_param({"sni", "peer"});
  _put(n, "sni", sni.empty() ? u.host : std::move(sni));
  _put(n, "insecure", truthy_text(u.any_param({"insecure", "allowInsecure"})));
  if (std::string alpn = alpn_text(u); !alpn.empty()) _put(n, "alpn", std::move(alpn));
  if (std::string fp = u.any_param({"fp"}); !fp.empty()) _put(n, "fingerprint", std::move(fp));
  return n;
}

std::optional<Node> parse_wireguard(std::string_view link) {
  const UrlParts u = split_url(link);
  std::string private_key = _percent_decode(u.userinfo.value_or(""));
  if (private_key.empty()) private_key = u.any_param({"privatekey", "privateKey", "private_key"});
  // Interface addresses, comma-separated.
  Node local = Node::array();
  std::string_view addresses;
  const std::string address_text = u.any_param({"address", "ip", "local_address"});
  addresses = address_text;
  while (!addresses.empty()) {
    const std::size_t comma = addresses.find(',');
    const std::string_view a = _trim(addresses.substr(0, comma));
    if (!a.empty()) local.push_back(std::string(a));
    if (comma == std::string_view::npos) break;
    addresses.remove_prefix(comma + 1);
  }
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "wireguard");
  _put(n, "name", name_or(_percent_decode(u.fragment), "wireguard", u.host));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 51820 : *u.port);
  _put(n, "private_key", std::move(private_key));
  _put(n, "reality_pbk", u.any_param({"publickey", "publicKey", "public_key", "peer_public_key"}));
  // The configuration takes the interface address from `sni`; the whole list is in wg_local.
  _put(n, "sni", local.empty() ? std::string() : local[0].get<std::string>());
  _put(n, "wg_local", std::move(local));
  if (std::string psk = u.any_param({"presharedkey", "preSharedKey", "pre_shared_key", "psk"}); !psk.empty()) {
    _put(n, "pre_shared_key", std::move(psk));
  }
  if (const std::string reserved = u.any_param({"reserved"}); !reserved.empty()) {
    Node bytes = Node::array();
    std::string_view r = reserved;
    while (true) {
      const std::size_t comma = r.find(',');
      const std::optional<std::int64_t> b = parse_int(_trim(r.substr(0, comma)));
      if (!b || *b < 0 || *b > 255) throw LinkError("reserved is not a list of bytes");
      bytes.push_back(*b);
      if (comma == std::string_view::npos) break;
      r.remove_prefix(comma + 1);
    }
    _put(n, "reserved", std::move(bytes));
  }
  if (const std::string mtu = u.any_param({"mtu"}); !mtu.empty()) {
    const std::optional<std::int64_t> m = parse_int(mtu);
    if (!m || *m < 576 || *m > 65535) throw LinkError("bad mtu");
    _put(n, "mtu", *m);
  }
  return n;
}

std::optional<Node> parse_ssh(std::string_view link) {
  const UrlParts u = split_url(link);
  std::string user = _percent_decode(u.username.value_or(""));
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "ssh");
  _put(n, "name", name_or(_percent_decode(u.fragment), "ssh", u.host));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 22 : *u.port);
  _put(n, "username", user.empty() ? std::string("root") : std::move(user));
  _put(n, "password", _percent_decode(u.password.value_or("")));
  return n;
}

std::optional<Node> parse_share_link(std::string_view line) noexcept {
  try {
    std::string clean;
    line = _utf8_view(line, clean);
    const std::string_view link = _trim(line);
    if (link.empty()) return std::nullopt;
    const std::size_t sep = link.find("://");
    const std::string scheme = _lower(link.substr(0, sep));
    for (const SchemeParser& p : PARSERS) {
      if (p.scheme == scheme) return p.parse(link);
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvane
