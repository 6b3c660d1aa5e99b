#pragma once
// The mixed inbound (HTTP proxy and SOCKS5 on one port) and the outbound dialers behind it.
// Thread affinity: main thread only.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <string>

#include "runtime.h"

namespace orvane::standin {

// Opens a TCP stream to host:port through one leaf outbound: direct, a SOCKS5 or an HTTP CONNECT
// proxy. Emits exactly one of ready (the socket is handed over) or failed.
class Dialer : public QObject {
  Q_OBJECT
 public:
  Dialer(const Outbound& via, std::string host, std::uint16_t port, QObject* parent);
  void start();

 signals:
  void ready(QTcpSocket* socket);
  void failed(const QString& error);

 private:
  void _on_connected();
  void _on_data();
  void _fail(const std::string& error);

  Outbound via_;
  std::string host_;
  std::uint16_t port_;
  QTcpSocket* socket_ = nullptr;
  QByteArray buffer_;
  int stage_ = 0;
  bool done_ = false;
  QTimer timeout_;
};

class MixedSession : public QObject {
  Q_OBJECT
 public:
  MixedSession(QTcpSocket* client, Runtime& runtime, const Inbound& inbound, QObject* parent);
  void close_now();
  const QString& connection_id() const { return conn_id_; }

 private:
  void _on_client_data();
  void _parse_socks();
  void _parse_http();
  void _dial(const std::string& host, std::uint16_t port);
  void _on_ready(QTcpSocket* upstream);
  void _on_failed(const QString& error);
  void _relay_up();
  void _relay_down();
  void _finish();

  QTcpSocket* client_;
  QTcpSocket* upstream_ = nullptr;
  Runtime& runtime_;
  const Inbound& inbound_;
  enum class Mode { detect, socks_greeting, socks_request, http_head, dialing, relay, closed } mode_ = Mode::detect;
  bool socks_ = false;
  bool connect_method_ = false;
  QByteArray buffer_;
  QByteArray first_payload_;  // the rewritten head of a plain HTTP request
  QString conn_id_;
  std::uint32_t log_id_;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  std::string outbound_label_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool finished_ = false;
};

class MixedInbound : public QObject {
  Q_OBJECT
 public:
  MixedInbound(Runtime& runtime, const Inbound& inbound, QObject* parent);
  // Empty on success, else the listen error text ("listen tcp 127.0.0.1:2080: bind: address already in use").
  std::string listen();

 private:
  Runtime& runtime_;
  Inbound inbound_;
  QTcpServer server_;
};

}  // namespace orvane::standin
