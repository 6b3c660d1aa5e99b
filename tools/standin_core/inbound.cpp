/*
 * Accepts local proxy clients, works out whether each speaks SOCKS5 or HTTP, and carries its bytes
 * to the outbound that the runtime's rules pick. The listener makes one session per client; the
 * session parses the request, asks the runtime for a route and starts a dialer. The dialer
 * finishes any upstream proxy handshake before handing its socket back, so from then on the
 * session only copies bytes and counts them. Everything is driven by Qt socket and timer signals,
 * so each parser must accept partial input and keep surplus bytes for the next step.
 */
#include "inbound.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvane::standin {

namespace {

constexpr int k_dial_timeout_ms = 5000;  // the real core's TCP connect time-out

// A colon in the host marks an IPv6 literal, which needs brackets to keep the port readable: "::1"
// and 443 give "[::1]:443".
std::string endpoint_text(const std::string& host, std::uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string outbound_label(const Outbound& o) { return "outbound/" + o.type + "[" + o.tag + "]"; }

}  // namespace

// ---- Dialer ------------------------------------------------------------------------------------

Dialer::Dialer(const Outbound& via, std::string host, std::uint16_t port, QObject* parent)
    : QObject(parent), via_(via), host_(std::move(host)), port_(port) {
  timeout_.setSingleShot(true);
  connect(&timeout_, &QTimer::timeout, this, [this] {
    // Names the address actually contacted: the target itself for a direct outbound, otherwise the
    // proxy server.
    _fail("dial tcp " +
          endpoint_text(via_.type == "direct" ? host_ : via_.server, via_.type == "direct" ? port_ : via_.server_port) +
          ": i/o timeout");
  });
}

void Dialer::start() {
  if (via_.type == "block") {
    // Goes through the event loop so that `failed` is not emitted from inside start().
    QTimer::singleShot(0, this, [this] { _fail("blocked"); });
    return;
  }
  // The timer runs until done_ is set, so it covers the proxy handshake as well as the TCP
  // connect.
  timeout_.start(k_dial_timeout_ms);
  if (!via_.carries_traffic()) return;  // a server that never answers: only the time-out ends it
  socket_ = new QTcpSocket(this);
  connect(socket_, &QTcpSocket::connected, this, &Dialer::_on_connected);
  connect(socket_, &QTcpSocket::readyRead, this, &Dialer::_on_data);
  connect(socket_, &QAbstractSocket::errorOccurred, this,
          [this](QAbstractSocket::SocketError) { _fail(socket_->errorString().toStdString()); });
  if (via_.type == "direct")
    socket_->connectToHost(QString::fromStdString(host_), port_);
  else
    socket_->connectToHost(QString::fromStdString(via_.server), via_.server_port);
}

// A direct connection is ready at once. For a proxy this only sends the first handshake message
// and sets stage_, which tells _on_data what answer to expect.
void Dialer::_on_connected() {
  if (via_.type == "direct") {
    done_ = true;
    timeout_.stop();
    // Drops the dialer's own slots before the handover; otherwise _on_data and the error handler
    // would go on reacting to a socket that now belongs to the session.
    socket_->disconnect(this);
    emit ready(socket_);
    return;
  }
  if (via_.type == "socks") {
    // Lengths are given explicitly because these messages contain zero bytes. Without a user name
    // the greeting is 05 01 00 (one method, no authentication); with one it is 05 02 00 02, which
    // also offers user/password.
    QByteArray hello("\x05", 1);
    if (via_.username.empty())
      hello.append("\x01\x00", 2);
    else
      hello.append("\x02\x00\x02", 3);
    socket_->write(hello);
    stage_ = 1;
  } else {  // http
    const std::string target = endpoint_text(host_, port_);
    QByteArray head = QByteArray("CONNECT ") + target.c_str() + " HTTP/1.1\r\nHost: " + target.c_str() + "\r\n";
    if (!via_.username.empty())
      head += "Proxy-Authorization: Basic " +
              QByteArray::fromStdString(via_.username + ":" + via_.password).toBase64() + "\r\n";
    head += "\r\n";
    socket_->write(head);
    stage_ = 10;
  }
}

// Stages 1 to 4 are the SOCKS5 steps and 10 is the HTTP CONNECT answer. The stages are tested in
// sequence rather than in a switch, so one read can complete several of them; a short buffer just
// returns and waits for more.
void Dialer::_on_data() {
  if (done_) return;
  buffer_ += socket_->readAll();
  auto byte = [this](int i) { return static_cast<unsigned char>(buffer_.at(i)); };
  if (stage_ == 1) {  // SOCKS5 method choice
    if (buffer_.size() < 2) return;
    const int method = byte(1);
    buffer_.remove(0, 2);
    if (method == 0x02) {
      QByteArray auth("\x01", 1);
      auth.append(static_cast<char>(via_.username.size())).append(via_.username.c_str());
      auth.append(static_cast<char>(via_.password.size())).append(via_.password.c_str());
      socket_->write(auth);
      stage_ = 2;
    } else if (method == 0x00) {
      stage_ = 3;
    } else {
      return _fail("socks5: no acceptable authentication method");
    }
  }
  if (stage_ == 2) {  // user/password result
    if (buffer_.size() < 2) return;
    if (byte(1) != 0) return _fail("socks5: authentication failed");
    buffer_.remove(0, 2);
    stage_ = 3;
  }
  // Reached in the same call that settled the authentication, since the proxy sends nothing more
  // until it gets this request.
  if (stage_ == 3) {  // send CONNECT
    QByteArray req("\x05\x01\x00", 3);
    QHostAddress ip;
    // An IPv4 literal is sent as four bytes, highest first, and an IPv6 literal as sixteen. When
    // the text parses as neither, the name goes out with a length byte and the proxy resolves it.
    if (ip.setAddress(QString::fromStdString(host_)) && ip.protocol() == QAbstractSocket::IPv4Protocol) {
      const quint32 v = ip.toIPv4Address();
      req.append('\x01');
      for (int s = 24; s >= 0; s -= 8) req.append(static_cast<char>((v >> s) & 0xFF));
    } else if (ip.protocol() == QAbstractSocket::IPv6Protocol) {
      const Q_IPV6ADDR v = ip.toIPv6Address();
      req.append('\x04').append(reinterpret_cast<const char*>(&v), 16);
    } else {
      req.append('\x03').append(static_cast<char>(host_.size())).append(host_.c_str());
    }
    // The port goes high byte first: 443 becomes 01 BB.
    req.append(static_cast<char>(port_ >> 8)).append(static_cast<char>(port_ & 0xFF));
    socket_->write(req);
    stage_ = 4;
    return;
  }
  if (stage_ == 4) {  // CONNECT reply
    // Five bytes are needed because byte 4 holds the length when the bound address is a name.
    if (buffer_.size() < 5) return;
    if (byte(1) != 0) return _fail("socks5: request rejected with code " + std::to_string(byte(1)));
    const int atyp = byte(3);
    // Four header bytes, the address and two port bytes: 10 in all for IPv4, 22 for IPv6. The
    // whole reply must be removed, or its tail would reach the client as payload.
    const int len = 4 + (atyp == 1 ? 4 : atyp == 4 ? 16 : 1 + byte(4)) + 2;
    if (buffer_.size() < len) return;
    buffer_.remove(0, len);
  } else if (stage_ == 10) {  // HTTP CONNECT reply head
    const int end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray status_line = buffer_.left(buffer_.indexOf("\r\n"));
    const QList<QByteArray> parts = status_line.split(' ');
    // The text after the nine characters of "HTTP/1.1 " goes into the error, so "HTTP/1.1 403
    // Forbidden" is reported as "403 Forbidden".
    if (parts.size() < 2 || parts[1] != "200")
      return _fail("unexpected HTTP response status: " + status_line.mid(9).toStdString());
    buffer_.remove(0, end + 4);
  } else {
    return;
  }
  done_ = true;
  timeout_.stop();
  socket_->disconnect(this);
  // Bytes read past the handshake already belong to the tunnel. They travel with the socket as a
  // property, which MixedSession::_on_ready passes to the client first.
  socket_->setProperty("standin_leftover", buffer_);
  emit ready(socket_);
}

// The done_ guard keeps the outcome single: a socket error after the time-out, or the reverse, is
// ignored. socket_ is still null for a block outbound and for one that carries no traffic.
void Dialer::_fail(const std::string& error) {
  if (done_) return;
  done_ = true;
  timeout_.stop();
  if (socket_) socket_->abort();
  emit failed(QString::fromStdString(error));
}

// ---- MixedSession ------------------------------------------------------------------------------

MixedSession::MixedSession(QTcpSocket* client, Runtime& runtime, const Inbound& inbound, QObject* parent)
    : QObject(parent),
      client_(client),
      runtime_(runtime),
      inbound_(inbound),
      log_id_(QRandomGenerator::global()->bounded(1000000000u, 4000000000u)) {
  // Takes the socket over from the listening server, so it lives as long as this session.
  client_->setParent(this);
  runtime_.log().log("info",
                     "inbound/" + inbound_.type + "[" + inbound_.tag + "]: inbound connection from " +
                         endpoint_text(client_->peerAddress().toString().toStdString(), client_->peerPort()),
                     log_id_, since_);
  connect(client_, &QTcpSocket::readyRead, this, &MixedSession::_on_client_data);
  connect(client_, &QTcpSocket::disconnected, this, [this] {
    // Bytes the client sent just before closing may still be in the socket's buffer; they are
    // passed on before the upstream side is closed.
    if (mode_ == Mode::relay) _relay_up();
    if (upstream_) upstream_->disconnectFromHost();
    _finish();
  });
  connect(&runtime_, &Runtime::connection_close_requested, this, [this](const QString& id) {
    // The signal reaches every session, so each compares the id with its own; conn_id_ stays empty
    // until _dial has registered the connection.
    if (id == conn_id_) close_now();
  });
}

void MixedSession::close_now() {
  client_->abort();
  if (upstream_) upstream_->abort();
  _finish();
}

void MixedSession::_on_client_data() {
  if (mode_ == Mode::relay) return _relay_up();
  // While the dial is running the bytes only collect here; neither parser runs, and _on_ready
  // sends them upstream.
  buffer_ += client_->readAll();
  if (mode_ == Mode::detect && !buffer_.isEmpty()) {
    // The first byte decides: 05 is the SOCKS5 version number, anything else is taken as the start
    // of an HTTP request. The inbound's configured type plays no part.
    socks_ = buffer_.at(0) == '\x05';
    mode_ = socks_ ? Mode::socks_greeting : Mode::http_head;
  }
  if (mode_ == Mode::socks_greeting || mode_ == Mode::socks_request)
    _parse_socks();
  else if (mode_ == Mode::http_head)
    _parse_http();
}

void MixedSession::_parse_socks() {
  auto byte = [this](int i) { return static_cast<unsigned char>(buffer_.at(i)); };
  if (mode_ == Mode::socks_greeting) {
    // The second byte counts the offered methods, so 05 01 00 is complete at three bytes. The
    // answer picks "no authentication".
    if (buffer_.size() < 2 || buffer_.size() < 2 + byte(1)) return;
    buffer_.remove(0, 2 + byte(1));
    client_->write(QByteArray("\x05\x00", 2));
    mode_ = Mode::socks_request;
  }
  // Not an else branch: a client may send its request together with the greeting, and no further
  // readyRead would announce those bytes.
  if (mode_ != Mode::socks_request || buffer_.size() < 5) return;
  const int cmd = byte(1);
  const int atyp = byte(3);
  // For the name "example.com" this is 4 + (1 + 11) + 2 = 18 bytes. Anything after that stays in
  // buffer_ as early payload.
  const int len = 4 + (atyp == 1 ? 4 : atyp == 4 ? 16 : 1 + byte(4)) + 2;
  if (buffer_.size() < len) return;
  std::string host;
  if (atyp == 1) {
    host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." + std::to_string(byte(6)) + "." +
           std::to_string(byte(7));
  } else if (atyp == 4) {
    Q_IPV6ADDR v;
    std::memcpy(&v, buffer_.constData() + 4, 16);
    host = QHostAddress(v).toString().toStdString();
  } else {
    host = buffer_.mid(5, byte(4)).toStdString();
  }
  const std::uint16_t port = static_cast<std::uint16_t>(byte(len - 2) << 8 | byte(len - 1));
  buffer_.remove(0, len);
  // Only CONNECT (1) is served; other commands get reply code 07, command not supported.
  if (cmd != 1) {
    client_->write(QByteArray("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    client_->disconnectFromHost();
    mode_ = Mode::closed;
    return;
  }
  _dial(host, port);
}

void MixedSession::_parse_http() {
  const int end = buffer_.indexOf("\r\n\r\n");
  if (end < 0) {
    if (buffer_.size() > 65536) close_now();
    return;
  }
  const QByteArray head = buffer_.left(end);
  QByteArray rest = buffer_.mid(end + 4);
  buffer_.clear();
  QList<QByteArray> lines = head.split('\n');
  for (auto& l : lines) l = l.trimmed();
  const QList<QByteArray> request = lines.value(0).split(' ');
  if (request.size() < 3) {
    client_->write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    client_->disconnectFromHost();
    mode_ = Mode::closed;
    return;
  }
  const QByteArray method = request[0];
  const QByteArray target = request[1];
  std::string host;
  std::uint16_t port = 80;
  auto split_host_port = [](const QByteArray& hp, std::string& h, std::uint16_t& p) {
    // "[::1]:8080" has its bracket at index 4, so the port starts at index 6. Without a port, `p`
    // keeps the caller's default of 80. Several colons without brackets are read as a bare IPv6
    // address.
    if (hp.startsWith('[')) {
      const int close = hp.indexOf(']');
      h = hp.mid(1, close - 1).toStdString();
      if (hp.size() > close + 2) p = static_cast<std::uint16_t>(hp.mid(close + 2).toUInt());
    } else if (hp.count(':') == 1) {
      h = hp.left(hp.indexOf(':')).toStdString();
      p = static_cast<std::uint16_t>(hp.mid(hp.indexOf(':') + 1).toUInt());
    } else {
      h = hp.toStdString();
    }
  };
  if (method == "CONNECT") {
    connect_method_ = true;
    split_host_port(target, host, port);
    buffer_ = rest;  // early data for the tunnel
  } else {
    if (!target.startsWith("http://")) {
      client_->write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      client_->disconnectFromHost();
      mode_ = Mode::closed;
      return;
    }
    const QByteArray without_scheme = target.mid(7);
    const int slash = without_scheme.indexOf('/');
    const QByteArray authority = slash < 0 ? without_scheme : without_scheme.left(slash);
    const QByteArray path = slash < 0 ? QByteArray("/") : without_scheme.mid(slash);
    split_host_port(authority, host, port);
    // Forward one request with origin-form target; the connection ends after the answer.
    QByteArray out = method + " " + path + " " + request[2] + "\r\n";
    // Starts after the request line and drops the headers meant for the proxy or this hop. The
    // single "Connection: close" added below replaces the client's own wishes.
    for (int i = 1; i < lines.size(); ++i) {
      const QByteArray name = lines[i].left(lines[i].indexOf(':')).trimmed().toLower();
      if (lines[i].isEmpty() || name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive")
        continue;
      out += lines[i] + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    // `rest` is whatever part of the body came with the head; later parts gather in buffer_ and
    // follow it.
    first_payload_ = out + rest;
  }
  _dial(host, port);
}

// Routes the host, registers the connection and starts the dialer. Both parsers end here.
void MixedSession::_dial(const std::string& host, std::uint16_t port) {
  mode_ = Mode::dialing;
  host_ = host;
  port_ = port;
  const std::string in_label = "inbound/" + inbound_.type + "[" + inbound_.tag + "]";
  runtime_.log().log("info", in_label + ": inbound connection to " + endpoint_text(host, port), log_id_, since_);
  const auto [tag, rule] = runtime_.route(host);
  Connection c;
  const Outbound* leaf = runtime_.resolve(tag, c.chains);
  c.host = host;
  c.port = port;
  c.source_ip = client_->peerAddress().toString().toStdString();
  c.source_port = client_->peerPort();
  c.inbound = inbound_.type + "/" + inbound_.tag;
  c.rule = rule;
  // Nothing has been registered yet, so conn_id_ is empty and _finish skips close_connection.
  if (!leaf) return _on_failed(QStringLiteral("outbound not found: ") + QString::fromStdString(tag));
  outbound_label_ = outbound_label(*leaf);
  conn_id_ = runtime_.open_connection(std::move(c));
  runtime_.log().log("info", outbound_label_ + ": outbound connection to " + endpoint_text(host, port), log_id_,
                     since_);
  // The mapping is applied after routing and logging, so rules, logs and the connection record
  // show the requested host and only the dialer sees the substitute.
  const auto [real_host, real_port] = runtime_.knobs().map_target(host, port);
  auto* dialer = new Dialer(*leaf, real_host, real_port, this);
  connect(dialer, &Dialer::ready, this, &MixedSession::_on_ready);
  connect(dialer, &Dialer::failed, this, &MixedSession::_on_failed);
  dialer->start();
}

void MixedSession::_on_ready(QTcpSocket* upstream) {
  upstream_ = upstream;
  // The socket was created as the dialer's child; without the new parent it would be destroyed
  // along with the dialer.
  upstream_->setParent(this);
  if (auto* d = qobject_cast<Dialer*>(sender())) d->deleteLater();
  if (mode_ == Mode::closed) {
    upstream_->abort();
    return _finish();
  }
  mode_ = Mode::relay;
  connect(upstream_, &QTcpSocket::readyRead, this, &MixedSession::_relay_down);
  connect(upstream_, &QTcpSocket::disconnected, this, [this] {
    _relay_down();
    client_->disconnectFromHost();
    _finish();
  });
  // The success answer must precede any relayed byte. A plain HTTP client gets none, because the
  // origin server's own response is its answer.
  if (socks_)
    client_->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  else if (connect_method_)
    client_->write("HTTP/1.1 200 Connection established\r\n\r\n");
  const QByteArray leftover = upstream_->property("standin_leftover").toByteArray();
  if (!leftover.isEmpty()) {
    client_->write(leftover);
    runtime_.add_traffic(conn_id_, 0, static_cast<std::uint64_t>(leftover.size()));
  }
  // The order keeps the client's stream intact: the rewritten head with the first body bytes, then
  // what arrived during the dial. At most one of the two is filled for SOCKS and CONNECT.
  const QByteArray early = first_payload_ + buffer_;
  first_payload_.clear();
  buffer_.clear();
  if (!early.isEmpty()) {
    upstream_->write(early);
    runtime_.add_traffic(conn_id_, static_cast<std::uint64_t>(early.size()), 0);
  }
  // Data that arrived before the relay slots were connected raises no new readyRead, so both
  // directions are drained once by hand.
  _relay_up();
  _relay_down();
}

void MixedSession::_on_failed(const QString& error) {
  // When _dial calls this directly the sender is not a Dialer, the cast gives null and nothing is
  // deleted.
  if (auto* d = qobject_cast<Dialer*>(sender())) d->deleteLater();
  runtime_.log().log("error",
                     "connection: open connection to " + endpoint_text(host_, port_) + " using " + outbound_label_ +
                         ": " + error.toStdString(),
                     log_id_, since_);
  // The client is told in its own protocol: SOCKS5 reply code 05, or a 502 for both kinds of HTTP
  // request.
  if (mode_ != Mode::closed && client_->state() == QAbstractSocket::ConnectedState) {
    if (socks_)
      client_->write(QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    else
      client_->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client_->disconnectFromHost();
  }
  mode_ = Mode::closed;
  _finish();
}

void MixedSession::_relay_up() {
  if (!upstream_) return;
  const QByteArray data = client_->readAll();
  if (data.isEmpty()) return;
  upstream_->write(data);
  runtime_.add_traffic(conn_id_, static_cast<std::uint64_t>(data.size()), 0);
}

void MixedSession::_relay_down() {
  if (!upstream_) return;
  const QByteArray data = upstream_->readAll();
  if (data.isEmpty()) return;
  client_->write(data);
  runtime_.add_traffic(conn_id_, 0, static_cast<std::uint64_t>(data.size()));
}

// Safe to call repeatedly, and called after every end of a side. A missing upstream counts as
// gone, so a failed dial needs only the client to close.
void MixedSession::_finish() {
  const auto gone = [](QTcpSocket* s) { return !s || s->state() == QAbstractSocket::UnconnectedState; };
  if (!gone(client_) && mode_ == Mode::dialing) return;  // the dial decides
  if (!gone(client_) && !gone(upstream_)) return;
  // One side has ended: let the other write what it still holds, then close it too. Its
  // `disconnected` brings us back here.
  if (!gone(client_)) client_->disconnectFromHost();
  if (!gone(upstream_)) upstream_->disconnectFromHost();
  // disconnectFromHost can finish at once and re-enter this function through `disconnected`;
  // finished_ then stops the outer call from closing the connection record twice.
  if (!gone(client_) || !gone(upstream_) || finished_) return;
  finished_ = true;
  if (!conn_id_.isEmpty()) runtime_.close_connection(conn_id_);
  deleteLater();
}

// ---- MixedInbound ------------------------------------------------------------------------------

MixedInbound::MixedInbound(Runtime& runtime, const Inbound& inbound, QObject* parent)
    : QObject(parent), runtime_(runtime), inbound_(inbound) {
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* s = server_.nextPendingConnection()) new MixedSession(s, runtime_, inbound_, this);
  });
}

namespace {

// STANDIN_BUSY_PORTS=p1,p2,…: ports whose listen fails as if another program held them.
bool marked_busy(int port) {
  // The variable is read on each call. With "2080, 9090" both ports match, since items are
  // trimmed.
  const char* list = std::getenv("STANDIN_BUSY_PORTS");
  if (!list) return false;
  for (const QString& item : QString::fromUtf8(list).split(u',', Qt::SkipEmptyParts))
    if (item.trimmed().toInt() == port) return true;
  return false;
}

}  // namespace

std::string MixedInbound::listen() {
  QHostAddress address;
  // A listen text that is not an IP address falls back to all interfaces.
  if (!address.setAddress(QString::fromStdString(inbound_.listen))) address = QHostAddress::Any;
  if (marked_busy(inbound_.port))
    return "listen tcp " + endpoint_text(inbound_.listen, inbound_.port) + ": bind: address already in use";
  if (!server_.listen(address, inbound_.port)) {
    const std::string where = "listen tcp " + endpoint_text(inbound_.listen, inbound_.port) + ": ";
    // Uses fixed wording for this case instead of Qt's message, the same as for a port marked busy
    // above.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) return where + "bind: address already in use";
    return where + "bind: " + server_.errorString().toStdString();
  }
  // Logs the port really bound, which differs from the configured one when that is 0.
  runtime_.log().log("info", "inbound/" + inbound_.type + "[" + inbound_.tag + "]: tcp server started at " +
                                 endpoint_text(inbound_.listen, server_.serverPort()));
  return {};
}

}  // namespace orvane::standin
