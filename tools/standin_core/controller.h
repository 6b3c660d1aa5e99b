#pragma once
// The Clash-compatible REST controller of the stand-in core. Thread affinity: main thread only.
#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime.h"

namespace orvane::standin {

struct HttpRequest {
  QByteArray method;
  QByteArray path;   // raw, still percent-encoded
  QByteArray query;  // after '?'
  QByteArray version;
  std::map<QByteArray, QByteArray> headers;  // names lower-cased
  QByteArray body;
};

struct HttpReply {
  int status = 200;
  QByteArray content_type;  // empty: no Content-Type
  QByteArray body;
  std::map<QByteArray, QByteArray> headers;
};

class Controller : public QObject {
  Q_OBJECT
 public:
  Controller(Runtime& runtime, QObject* parent);
  // Empty on success, else "listen tcp 127.0.0.1:9090: bind: address already in use" or similar.
  std::string listen(const std::string& address);

 private:
  enum class Route { none, root, version, proxies, proxy, delay, connections, connection };

  void _on_data(QTcpSocket* socket);
  void _send(QTcpSocket* socket, const HttpRequest& request, HttpReply reply);
  // Answers at once, or later through `later` for the delay test. Returns false when it defers.
  bool _handle(const HttpRequest& request, HttpReply& reply, std::function<void(HttpReply)> later);
  // The route a path names and the methods it takes.
  static Route _route(const QList<QByteArray>& parts, std::vector<QByteArray>& methods);
  bool _authorized(const HttpRequest& request);  // the Bearer secret, when one is set
  nlohmann::ordered_json _proxy_object(const Outbound& outbound);
  HttpReply _proxies_reply();
  HttpReply _proxy_reply(const HttpRequest& request, const Outbound& outbound);  // GET or PUT /proxies/{name}
  bool _delay(const HttpRequest& request, const Outbound& outbound, HttpReply& reply,
              std::function<void(HttpReply)> later);
  HttpReply _connections_reply();

  Runtime& runtime_;
  QTcpServer server_;
};

}  // namespace orvane::standin
