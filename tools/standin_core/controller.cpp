/*
 * Serves a small HTTP control API on a QTcpServer, reading from and acting on a Runtime held by
 * reference. Bytes collect in _on_data until a whole request is present, _handle picks a route and
 * either fills the reply at once or keeps a callback for a later answer, and _send writes the
 * result. Per-connection state lives in two dynamic socket properties: "buffer" holds bytes not
 * yet parsed and "busy" marks a request still waiting for its reply. Replies thus leave in request
 * order, and a connection takes its next request only after _send has run for the current one.
 */
#include "controller.h"

#include <QHostAddress>
#include <QPointer>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace orvane::standin {

namespace {

using json = nlohmann::json;  // sorted keys, as the real controller's JSON helper writes them
using ojson = nlohmann::ordered_json;

// An unlisted code still gets a well-formed status line, with the filler word "Status", so a newly
// used code needs its own case here.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// The trailing newline is part of the body, so it is counted when _send measures Content-Length.
HttpReply json_reply(int status, const json& body) {
  HttpReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = QByteArray::fromStdString(body.dump() + "\n");
  return r;
}

HttpReply message(int status, const char* text) { return json_reply(status, json{{"message", text}}); }

// Only for display: the rest of the code compares the raw lower-case type, such as "block", not
// the "Reject" shown to clients. A type without an entry reads "Unknown".
std::string display_type(const std::string& type) {
  static const std::map<std::string, std::string> names = {{"direct", "Direct"},
                                                           {"block", "Reject"},
                                                           {"dns", "DNS"},
                                                           {"socks", "SOCKS"},
                                                           {"http", "HTTP"},
                                                           {"shadowsocks", "Shadowsocks"},
                                                           {"vmess", "VMess"},
                                                           {"trojan", "Trojan"},
                                                           {"naive", "Naive"},
                                                           {"wireguard", "WireGuard"},
                                                           {"hysteria", "Hysteria"},
                                                           {"tor", "Tor"},
                                                           {"ssh", "SSH"},
                                                           {"shadowtls", "ShadowTLS"},
                                                           {"vless", "VLESS"},
                                                           {"tuic", "TUIC"},
                                                           {"hysteria2", "Hysteria2"},
                                                           {"anytls", "AnyTLS"},
                                                           {"tailscale", "Tailscale"},
                                                           {"selector", "Selector"},
                                                           {"urltest", "URLTest"}};
  auto it = names.find(type);
  return it == names.end() ? "Unknown" : it->second;
}

// Writes an object the way the real controller writes its outermost object: ": " and ", "
// between entries, nested values compact.
std::string loose_object(const ojson& obj) {
  std::string out = "{";
  bool first = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    // Dumping the key as a JSON string quotes and escapes it. An object with now "a" and all
    // ["a","b"] comes out as {"now": "a", "all": ["a","b"]}, spaced only at the outer level.
    out += json(it.key()).dump() + ": " + it.value().dump();
  }
  return out + "}";
}

// The first matching key wins. The present flag separates a missing key from one with an empty
// value, since both return an empty array; a bare key without "=" counts as present.
QByteArray query_value(const QByteArray& query, const QByteArray& key, bool& present) {
  present = false;
  for (const QByteArray& pair : query.split('&')) {
    const int eq = pair.indexOf('=');
    QByteArray k = eq < 0 ? pair : pair.left(eq);
    // Plus signs become spaces before percent-decoding; the other way round, an encoded plus would
    // be lost. For example, a%2Bb+c decodes to "a+b c".
    k.replace('+', ' ');
    if (QByteArray::fromPercentEncoding(k) != key) continue;
    QByteArray v = eq < 0 ? QByteArray() : pair.mid(eq + 1);
    v.replace('+', ' ');
    present = true;
    return QByteArray::fromPercentEncoding(v);
  }
  return {};
}

// Go's strconv.ParseInt(text, 10, 16).
bool parse_int16(const QByteArray& text, long& value) {
  if (text.isEmpty()) return false;
  int i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  // A lone sign has no digits and is rejected.
  if (i == text.size()) return false;
  long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Stops long digit strings before v can overflow. The exact range test has to wait for the
    // sign: 32768 passes here, then is accepted as -32768 but refused as a positive number. On
    // failure value is left untouched.
    if (v > 40000) return false;
  }
  if (text[0] == '-') v = -v;
  if (v < -32768 || v > 32767) return false;
  value = v;
  return true;
}

}  // namespace

Controller::Controller(Runtime& runtime, QObject* parent) : QObject(parent), runtime_(runtime) {
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    // One newConnection signal may stand for several waiting sockets, so the queue is drained each
    // time.
    while (QTcpSocket* s = server_.nextPendingConnection()) {
      // Pending sockets start as children of the server; this makes the controller their owner
      // until the disconnected signal deletes them.
      s->setParent(this);
      connect(s, &QTcpSocket::readyRead, this, [this, s] { _on_data(s); });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

// Returns an empty string on success and otherwise a message for the caller. The split is at the
// last colon, so "[::1]:9090" gives host "[::1]" and port 9090, and ":9090" listens on all
// interfaces.
std::string Controller::listen(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const auto port = static_cast<quint16>(colon == std::string::npos ? 0 : std::stoi(address.substr(colon + 1)));
  // QHostAddress parses an IPv6 address only without its brackets.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  QHostAddress a;
  if (host.empty() || !a.setAddress(QString::fromStdString(host))) a = QHostAddress::Any;
  if (!server_.listen(a, port)) {
    const std::string where = "listen tcp " + address + ": ";
    if (server_.serverError() == QAbstractSocket::AddressInUseError) return where + "bind: address already in use";
    return where + "bind: " + server_.errorString().toStdString();
  }
  runtime_.log().log("info", "clash-api: restful api listening at " + address);
  return {};
}

void Controller::_on_data(QTcpSocket* socket) {
  // Bytes that arrive meanwhile stay in the socket; _send calls back here once the reply is out.
  if (socket->property("busy").toBool()) return;  // one request at a time per connection
  QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
  const int end = buffer.indexOf("\r\n\r\n");
  if (end < 0) {
    // readAll has emptied the socket, so the partial request must be kept or its start would be
    // lost.
    socket->setProperty("buffer", buffer);
    return;
  }
  HttpRequest req;
  // Splitting on the line feed leaves a carriage return on each line, which trimmed() removes.
  // Using value() instead of an index makes a short request line yield empty fields rather than an
  // out-of-range access.
  const QList<QByteArray> lines = buffer.left(end).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  req.method = first.value(0);
  const QByteArray target = first.value(1);
  req.version = first.value(2);
  const int q = target.indexOf('?');
  req.path = q < 0 ? target : target.left(q);
  req.query = q < 0 ? QByteArray() : target.mid(q + 1);
  for (int i = 1; i < lines.size(); ++i) {
    const int colon = lines[i].indexOf(':');
    // Names are stored in lower case, so lookups elsewhere must use lower case too. A repeated
    // header keeps its last value, and a line without a name before the colon is skipped.
    if (colon > 0) req.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
  }
  const int length = req.headers.count("content-length") ? req.headers["content-length"].toInt() : 0;
  // The 4 is the blank-line separator. With headers ending at 100 and a length of 20, 124 bytes
  // are needed; until then everything is saved and parsed afresh on the next call.
  if (buffer.size() < end + 4 + length) {
    socket->setProperty("buffer", buffer);
    return;
  }
  req.body = buffer.mid(end + 4, length);
  // What follows the body is the start of the next request. It must be stored before any reply is
  // sent, because _send looks at this property to decide whether to continue.
  socket->setProperty("buffer", buffer.mid(end + 4 + length));

  HttpReply reply;
  // A delayed answer may come after the client has gone. The guard turns null when the socket is
  // deleted, and the late reply is then dropped.
  QPointer<QTcpSocket> guard(socket);
  socket->setProperty("busy", true);
  const bool now = _handle(req, reply, [this, guard, req](HttpReply later) {
    if (guard) _send(guard, req, std::move(later));
  });
  if (now) _send(socket, req, std::move(reply));
}

void Controller::_send(QTcpSocket* socket, const HttpRequest& request, HttpReply reply) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reason(reply.status) + "\r\n";
  if (request.headers.count("origin")) {
    out += "Access-Control-Allow-Origin: *\r\nVary: Origin\r\n";
  }
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  if (!reply.content_type.isEmpty()) out += "Content-Type: " + reply.content_type + "\r\n";
  // A 204 carries neither a length nor a body, so anything set in reply.body is ignored for it.
  if (reply.status != 204) out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
  // HTTP/1.0 requests always end the connection; other versions keep it open unless the client
  // asks for close.
  const bool close = request.version == "HTTP/1.0" ||
                     (request.headers.count("connection") && request.headers.at("connection").toLower() == "close");
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (reply.status != 204) out += reply.body;
  socket->write(out);
  // Must be cleared before the _on_data call below, which would otherwise return at once.
  socket->setProperty("busy", false);
  if (close) {
    // Qt still writes out pending data before it closes, so the reply is not cut off.
    socket->disconnectFromHost();
    return;
  }
  // Bytes received while busy have already had their readyRead signal, so without this call a
  // pipelined request could wait until the client sent more.
  if (!socket->property("buffer").toByteArray().isEmpty() || socket->bytesAvailable() > 0) _on_data(socket);
}

// Matches on the number of path parts and their fixed words, and fills methods with what the route
// accepts. For Route::none methods is left as it was, so the caller must test for none first.
Controller::Route Controller::_route(const QList<QByteArray>& parts, std::vector<QByteArray>& methods) {
  if (parts.isEmpty()) return methods = {"GET"}, Route::root;
  if (parts.size() == 1 && parts[0] == "version") return methods = {"GET"}, Route::version;
  if (parts.size() == 1 && parts[0] == "proxies") return methods = {"GET"}, Route::proxies;
  if (parts.size() == 2 && parts[0] == "proxies") return methods = {"GET", "PUT"}, Route::proxy;
  if (parts.size() == 3 && parts[0] == "proxies" && parts[2] == "delay") return methods = {"GET"}, Route::delay;
  if (parts.size() == 1 && parts[0] == "connections") return methods = {"GET", "DELETE"}, Route::connections;
  if (parts.size() == 2 && parts[0] == "connections") return methods = {"DELETE"}, Route::connection;
  return Route::none;
}

// Without a configured secret every request passes. Otherwise the scheme must be exactly "Bearer",
// and everything after the first space is compared with the secret, including any further spaces.
bool Controller::_authorized(const HttpRequest& req) {
  const std::string& secret = runtime_.config().secret;
  if (secret.empty()) return true;
  const QByteArray header = req.headers.count("authorization") ? req.headers.at("authorization") : QByteArray();
  const int space = header.indexOf(' ');
  return space > 0 && header.left(space) == "Bearer" && header.mid(space + 1).toStdString() == secret;
}

// The ordered JSON type writes keys in the order they are assigned, so moving a line here changes
// the output.
ojson Controller::_proxy_object(const Outbound& o) {
  ojson p;
  p["type"] = display_type(o.type);
  p["name"] = o.tag;
  const std::string now = runtime_.now_of(o);
  // A group has its current member's history shown; other outbounds show their own.
  const std::string shown = o.is_group() ? now : o.tag;
  bool udp = o.type != "http" && o.type != "ssh" && o.type != "shadowtls";
  // A selector's UDP support is that of the outbound its choice finally resolves to: one pointing
  // at an "http" outbound reports false, as does one that resolves to nothing.
  if (o.type == "selector") {
    std::vector<std::string> chain;
    const Outbound* leaf = runtime_.resolve(o.tag, chain);
    udp = leaf && leaf->type != "http" && leaf->type != "ssh" && leaf->type != "shadowtls";
  }
  p["udp"] = udp;
  p["history"] = ojson::array();
  if (const auto* h = shown.empty() ? nullptr : runtime_.history_of(shown))
    p["history"].push_back(ojson{{"time", h->time.toString(Qt::ISODateWithMs).toStdString()}, {"delay", h->delay}});
  if (o.is_group()) {
    p["now"] = now;
    p["all"] = o.members;
  }
  return p;
}

HttpReply Controller::_proxies_reply() {
  const Config& cfg = runtime_.config();
  ojson proxies;
  // GLOBAL is not a configured outbound but is assembled here. It is built with sorted keys and
  // then parsed into the ordered type, which keeps that sorted order inside an otherwise
  // insertion-ordered reply.
  json global;
  const std::string def = cfg.default_outbound();
  std::vector<std::string> all;
  for (const auto& o : cfg.outbounds)
    if (o.type != "direct" && o.type != "block" && o.type != "dns") all.push_back(o.tag);
  // Moves the default to the front and keeps the others in order: a, b, c with default c becomes
  // c, a, b. A default that was filtered out above leaves the list unchanged.
  if (auto it = std::find(all.begin(), all.end(), def); it != all.end()) std::rotate(all.begin(), it, it + 1);
  global["all"] = all;
  global["history"] = json::array();
  global["name"] = "GLOBAL";
  global["now"] = def;
  global["type"] = "Fallback";
  global["udp"] = true;
  proxies["GLOBAL"] = ojson::parse(global.dump());
  for (const auto& o : cfg.outbounds) proxies[o.tag] = _proxy_object(o);
  HttpReply reply;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = QByteArray::fromStdString(loose_object(ojson{{"proxies", proxies}}));
  return reply;
}

// Only GET and PUT get this far, because _handle checks the method first, so whatever is not GET
// is treated as a selection.
HttpReply Controller::_proxy_reply(const HttpRequest& req, const Outbound& o) {
  if (req.method == "GET") {
    HttpReply reply;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = QByteArray::fromStdString(loose_object(_proxy_object(o)));
    return reply;
  }
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the is_object
  // test and becomes a 400.
  const json body = json::parse(req.body.toStdString(), nullptr, false);
  if (!body.is_object() || (body.contains("name") && !body["name"].is_string())) return message(400, "Body invalid");
  if (o.type != "selector") return message(400, "Must be a Selector");
  if (!runtime_.select(o.tag, body.value("name", std::string())))
    return message(400, "Selector update error: not found");
  HttpReply reply;
  reply.status = 204;
  return reply;
}

// Returns true when reply is already filled, and false when the probe's result will go through
// later; the caller must send reply only in the first case.
bool Controller::_delay(const HttpRequest& req, const Outbound& o, HttpReply& reply,
                        std::function<void(HttpReply)> later) {
  bool present = false;
  std::string url = query_value(req.query, "url", present).toStdString();
  // A missing url and a plain http one are both replaced by the default test URL.
  if (url.empty() || url.rfind("http://", 0) == 0) url = k_default_test_url;
  long timeout = 0;
  // The timeout is required: a missing one arrives as empty text, which parse_int16 refuses.
  if (!parse_int16(query_value(req.query, "timeout", present), timeout)) {
    reply = message(400, "Body invalid");
    return true;
  }
  runtime_.delay_test(o.tag, url, timeout, [later](ProbeOutcome outcome, int delay) {
    if (outcome == ProbeOutcome::ok)
      later(json_reply(200, json{{"delay", delay}}));
    else if (outcome == ProbeOutcome::timeout)
      later(message(504, "Timeout"));
    else
      later(message(503, "An error occurred in the delay test"));
  });
  return false;
}

HttpReply Controller::_connections_reply() {
  json list = json::array();
  for (const auto& [id, c] : runtime_.connections()) {
    QHostAddress ip;
    // A destination fills just one of two fields: destinationIP when the host is a literal
    // address, host when it is a name. The other stays empty.
    const bool literal = ip.setAddress(QString::fromStdString(c.host));
    list.push_back(json{{"chains", c.chains},
                        {"download", c.download},
                        {"id", id.toStdString()},
                        {"metadata", json{{"destinationIP", literal ? c.host : ""},
                                          {"destinationPort", std::to_string(c.port)},
                                          {"dnsMode", "normal"},
                                          {"host", literal ? "" : c.host},
                                          {"network", "tcp"},
                                          {"processPath", ""},
                                          {"sourceIP", c.source_ip},
                                          {"sourcePort", std::to_string(c.source_port)},
                                          {"type", c.inbound}}},
                        {"rule", c.rule},
                        {"rulePayload", ""},
                        {"start", c.start.toString(Qt::ISODateWithMs).toStdString()},
                        {"upload", c.upload}});
  }
  // The totals come from the runtime rather than from summing the listed connections.
  return json_reply(200, json{{"connections", list},
                              {"downloadTotal", runtime_.download_total()},
                              {"memory", 0},
                              {"uploadTotal", runtime_.upload_total()}});
}

// The order of checks decides which error a client sees: preflight, unknown path, wrong method,
// secret, then unknown outbound. A true result means reply is ready, false that later will deliver
// it.
bool Controller::_handle(const HttpRequest& req, HttpReply& reply, std::function<void(HttpReply)> later) {
  // Splitting happens before percent-decoding, so a tag with an encoded slash stays one part.
  QList<QByteArray> parts = req.path.split('/');
  parts.removeFirst();  // before the leading "/"
  // Drops the empty part after a trailing slash, so "/proxies/" equals "/proxies" and "/" becomes
  // the empty list that _route takes as root.
  if (!parts.isEmpty() && parts.back().isEmpty()) parts.removeLast();
  std::vector<QByteArray> methods;
  const Route route = _route(parts, methods);

  // CORS preflight first; unknown paths get the router's plain 404 without the secret check.
  if (req.method == "OPTIONS" && req.headers.count("access-control-request-method")) {
    reply.status = 200;
    reply.headers["Access-Control-Allow-Methods"] = "GET, POST, PUT, PATCH, DELETE";
    reply.headers["Access-Control-Allow-Headers"] = "Content-Type, Authorization";
    reply.headers["Access-Control-Max-Age"] = "300";
    return true;
  }
  if (route == Route::none) {
    reply.status = 404;
    reply.content_type = "text/plain; charset=utf-8";
    reply.headers["X-Content-Type-Options"] = "nosniff";
    reply.body = "404 page not found\n";
    return true;
  }
  if (std::find(methods.begin(), methods.end(), req.method) == methods.end()) {
    reply.status = 405;
    return true;
  }
  if (!_authorized(req)) {
    reply = message(401, "Unauthorized");
    return true;
  }
  const Outbound* named =
      parts.size() >= 2 ? runtime_.config().find(QByteArray::fromPercentEncoding(parts[1]).toStdString()) : nullptr;
  switch (route) {
    case Route::root:
      reply = json_reply(200, json{{"hello", "clash"}});
      return true;
    case Route::version:
      reply =
          json_reply(200, json{{"meta", true}, {"premium", true}, {"version", "sing-box " + runtime_.knobs().version}});
      return true;
    case Route::proxies:
      reply = _proxies_reply();
      return true;
    case Route::proxy:
      if (named && req.method == "PUT" && runtime_.knobs().select_delay_ms > 0) {
        // A slow controller: the selection is made and answered only after the delay.
        runtime_.log().log("info", "clash-api: selection of " + named->tag + " held for " +
                                       std::to_string(runtime_.knobs().select_delay_ms) + " ms");
        // The request is captured by value because the caller's copy is gone when the timer fires.
        // Passing this as context cancels the call if the controller is destroyed first.
        QTimer::singleShot(static_cast<int>(runtime_.knobs().select_delay_ms), this,
                           [this, req, named, later = std::move(later)] { later(_proxy_reply(req, *named)); });
        return false;
      }
      reply = named ? _proxy_reply(req, *named) : message(404, "Resource not found");
      return true;
    case Route::delay:
      if (!named) {
        reply = message(404, "Resource not found");
        return true;
      }
      return _delay(req, *named, reply, std::move(later));
    case Route::connections:
      if (req.method == "DELETE") {
        runtime_.close_all_by_api();
        reply.status = 204;
      } else {
        reply = _connections_reply();
      }
      return true;
    case Route::connection:
      // The answer is 204 whether or not the id matched a connection, as no result is examined.
      runtime_.close_connection_by_api(QString::fromUtf8(QByteArray::fromPercentEncoding(parts[1])));
      reply.status = 204;
      return true;
    // Already answered with the 404 above; listed so the switch covers this enumerator.
    case Route::none:
      break;
  }
  return true;
}

}  // namespace orvane::standin
