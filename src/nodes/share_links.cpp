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

// A link split by standard URL syntax. Nothing in it is percent-decoded.
struct UrlParts {
  std::string scheme;  // lowercase
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;  // lowercase, without IPv6 brackets
  std::optional<int> port;
  std::vector<std::pair<std::string, std::string>> query;
  std::string fragment;

  // The last value of a query parameter.
  std::optional<std::string> param(std::string_view name) const {
    for (auto it = query.rbegin(); it != query.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }
  std::string param_or(std::string_view name, std::string_view fallback) const {
    auto v = param(name);
    return v ? *v : std::string(fallback);
  }
};

// Lowercases a host name up to an IPv6 zone ("%eth0"), which keeps its case.
std::string lower_host(std::string_view h) {
  const std::size_t pct = h.find('%');
  if (pct == std::string_view::npos) return _lower(h);
  return _lower(h.substr(0, pct)) + std::string(h.substr(pct));
}

UrlParts split_url(std::string_view link) {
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
  if (qmark != std::string_view::npos) {
    std::string_view q = rest.substr(qmark + 1);
    while (true) {
      const std::size_t amp = q.find('&');
      const std::string_view piece = q.substr(0, amp);
      const std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        u.query.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }

  // User information is everything before the last "@" of the authority.
  std::string_view hostinfo = netloc;
  const std::size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = netloc.substr(0, at);
    hostinfo = netloc.substr(at + 1);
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
  if (!port.empty()) {
    int value = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') throw LinkError("port is not a number");
      value = value * 10 + (ch - '0');
      if (value > 65535) throw LinkError("port out of range");
    }
    u.port = value;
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

}  // namespace

std::optional<Node> parse_vmess(std::string_view link) {
  const std::string raw = _b64decode(link.size() > 8 ? link.substr(8) : std::string_view());
  const std::optional<Node> doc = parse_json(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Node& j = *doc;

  const std::optional<std::int64_t> aid = _whole(_get(j, "aid"));
  if (!aid) return std::nullopt;
  const std::string server = _text_at(j, "add");
  const Node* tls = _get(j, "tls");
  std::string sni = _text_at(j, "sni");
  if (sni.empty()) sni = _text_at(j, "host");
  const Node* net = _get(j, "net");

  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "vmess");
  _put(n, "name", name_or(_text_at(j, "ps"), "vmess", server));
  _put(n, "server", server);
  _put(n, "port", _whole(_get(j, "port")).value_or(0));
  _put(n, "uuid", _text_at(j, "id"));
  _put(n, "alterId", *aid);
  _put(n, "tls", tls != nullptr && tls->is_string() && tls->get_ref<const std::string&>() == "tls");
  _put(n, "sni", std::move(sni));
  _put(n, "transport", net ? _text(net) : std::string("tcp"));
  _put(n, "path", _text_at(j, "path"));
  _put(n, "host_header", _text_at(j, "host"));
  return n;
}

std::optional<Node> parse_vless(std::string_view link) {
  const UrlParts u = split_url(link);
  const std::string security = u.param_or("security", "");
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
  _put(n, "transport", u.param_or("type", "tcp"));
  _put(n, "path", _percent_decode(u.param_or("path", "")));
  _put(n, "host_header", _percent_decode(u.param_or("host", "")));
  // A REALITY node cannot connect without the server's public key; links carry it (and the short
  // id) as pbk and sid, so they are kept when present.
  if (security == "reality") {
    const std::string pbk = _percent_decode(u.param_or("pbk", ""));
    const std::string sid = _percent_decode(u.param_or("sid", ""));
    if (!pbk.empty()) _put(n, "reality_pbk", pbk);
    if (!sid.empty()) _put(n, "reality_sid", sid);
  }
  return n;
}

std::optional<Node> parse_trojan(std::string_view link) {
  const UrlParts u = split_url(link);
  std::string sni = u.param_or("sni", "");
  if (sni.empty()) sni = u.param_or("peer", "");
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", "trojan");
  _put(n, "password", _percent_decode(u.username.value_or("")));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 443 : *u.port);
  _put(n, "name", name_or(_percent_decode(u.fragment), "trojan", u.host));
  _put(n, "tls", u.param_or("security", "tls") != "none");
  _put(n, "sni", std::move(sni));
  _put(n, "transport", u.param_or("type", "tcp"));
  _put(n, "path", _percent_decode(u.param_or("path", "")));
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
  std::string method;
  std::string password;
  std::string host_part;
  const std::size_t at = body.find('@');
  if (at != std::string_view::npos) {
    const std::string_view info = body.substr(0, at);
    host_part = std::string(body.substr(at + 1));
    const std::string user =
        info.find(':') == std::string_view::npos ? _utf8_clean(_b64decode(info), false) : _percent_decode(info);
    const std::size_t c = user.find(':');
    if (c == std::string::npos) {
      password = user;
    } else {
      method = user.substr(0, c);
      password = user.substr(c + 1);
    }
  } else {
    const std::string decoded = _utf8_clean(_b64decode(body), false);
    const std::size_t dat = decoded.find('@');
    if (dat != std::string::npos) {
      const std::string_view cred = std::string_view(decoded).substr(0, dat);
      const std::size_t c = cred.find(':');
      if (c != std::string_view::npos) {
        method = std::string(cred.substr(0, c));
        password = std::string(cred.substr(c + 1));
      }
      host_part = decoded.substr(dat + 1);
    } else {
      host_part = decoded;
    }
  }
  host_part = host_part.substr(0, host_part.find('?'));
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
  return n;
}

std::optional<Node> parse_hysteria(std::string_view link) {
  const UrlParts u = split_url(link);
  const bool v2 = u.scheme == "hysteria2" || u.scheme == "hy2";
  const std::string user = u.username.value_or("");
  const std::string insecure = u.param_or("insecure", "");
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", v2 ? "hysteria2" : "hysteria");
  _put(n, "password", _percent_decode(user.empty() ? u.param_or("auth", "") : user));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? 443 : *u.port);
  _put(n, "name", name_or(_percent_decode(u.fragment), u.scheme, u.host));
  _put(n, "sni", u.param_or("sni", ""));
  _put(n, "insecure", insecure == "1" || insecure == "true");
  return n;
}

std::optional<Node> parse_socks_http(std::string_view link) {
  const UrlParts u = split_url(link);
  const bool socks = u.scheme.rfind("socks", 0) == 0;
  Node n = Node::object();
  _put(n, "id", _new_id());
  _put(n, "type", socks ? "socks" : "http");
  _put(n, "username", _percent_decode(u.username.value_or("")));
  _put(n, "password", _percent_decode(u.password.value_or("")));
  _put(n, "server", u.host);
  _put(n, "port", u.port.value_or(0) == 0 ? (socks ? 1080 : 8080) : *u.port);
  _put(n, "name", name_or(_percent_decode(u.fragment), socks ? "socks" : "http", u.host));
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
