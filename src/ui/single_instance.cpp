#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include "platform/instance_channel.h"

namespace orvane {

namespace {
const QByteArray SHOW = QByteArrayLiteral("show\n");
const QByteArray QUIT = QByteArrayLiteral("quit\n");
const QByteArray OK = QByteArrayLiteral("ok\n");

QString socket_name(const QString& data_dir) {
  // Per user and per data folder; short enough for the socket path limit.
  const QByteArray hash =
      QCryptographicHash::hash(QDir(data_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  const QString name = QStringLiteral("orvane-proxy-") + QString::fromLatin1(hash);
  // The runtime folder as Qt finds it: private and owned by this user, or empty.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QString::fromStdString(
      instance_channel_name(name.toStdString(), QDir(data_dir).absolutePath().toStdString(), runtime.toStdString()));
}
}  // namespace

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent), _name(socket_name(data_dir)), _lock(QDir(data_dir).filePath(QStringLiteral("instance.lock"))) {
  // A lock is stale only when its process is gone (checked by QLockFile), never by age.
  _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
  if (_server) _server->close();
}

bool SingleInstance::acquire() { return _lock.isLocked() || _lock.tryLock(0); }

bool SingleInstance::listen() {
  if (_server) return true;
  _server = new QLocalServer(this);
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file of this name is a dead client's leftover.
  QLocalServer::removeServer(_name);
  if (!_server->listen(_name)) {
    delete _server;
    _server = nullptr;
    return false;
  }
  connect(_server, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Only the fixed requests are understood; anything else is ignored.
        if (socket->bytesAvailable() > 64) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        const QByteArray line = socket->readLine();
        if (line != SHOW && line != QUIT) return;
        socket->write(OK);
        socket->flush();
        if (line == SHOW)
          emit show_requested();
        else
          emit quit_requested();
      });
    }
  });
  return true;
}

bool SingleInstance::_send(const QByteArray& request, int timeout_ms) {
  const QDeadlineTimer deadline(timeout_ms);
  const auto left = [&deadline] { return static_cast<int>(qMax<qint64>(0, deadline.remainingTime())); };
  QLocalSocket socket;
  socket.connectToServer(_name);
  if (!socket.waitForConnected(left())) return false;
  socket.write(request);
  if (!socket.waitForBytesWritten(left())) return false;
  while (!socket.canReadLine()) {
    if (deadline.hasExpired() || !socket.waitForReadyRead(left())) return false;
  }
  const bool ok = socket.readLine() == OK;
  socket.disconnectFromServer();
  return ok;
}

bool SingleInstance::notify_running(int timeout_ms) { return _send(SHOW, timeout_ms); }

SingleInstance::QuitResult SingleInstance::quit_running(int timeout_ms) {
  const QDeadlineTimer deadline(timeout_ms);
  if (acquire()) return QuitResult::NotRunning;
  // The answer comes from the client's event loop, which is normally idle: a few seconds at most.
  if (!_send(QUIT, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 5000)))) {
    // It may have ended between the two steps.
    return acquire() ? QuitResult::NotRunning : QuitResult::NoAnswer;
  }
  // The client lets go of its lock as the very last thing before its process ends.
  return _lock.tryLock(static_cast<int>(qMax<qint64>(0, deadline.remainingTime()))) ? QuitResult::Ended
                                                                                    : QuitResult::StillRunning;
}

}  // namespace orvane
