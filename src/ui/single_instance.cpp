#include "ui/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace orvane {

namespace {
const QByteArray SHOW = QByteArrayLiteral("show\n");

QString socket_name(const QString& data_dir) {
  // Per user and per data folder; short enough for the socket path limit.
  const QByteArray hash =
      QCryptographicHash::hash(QDir(data_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  const QString name = QStringLiteral("orvane-proxy-") + QString::fromLatin1(hash);
#ifdef Q_OS_WIN
  // A named pipe: the per-user access option closes it to other users.
  return name;
#else
  // A bare name would be a socket in the shared temporary folder, where another local user could
  // take the name first. The user's runtime folder (private, checked by Qt), else the data folder.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!runtime.isEmpty() && QDir(runtime).exists()) return QDir(runtime).filePath(name);
  return QDir(data_dir).filePath(QStringLiteral("instance.sock"));
#endif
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
        // Only the one fixed request is understood; anything else is ignored.
        if (socket->bytesAvailable() > 64) {
          socket->abort();
          return;
        }
        if (socket->canReadLine() && socket->readLine() == SHOW) {
          socket->write("ok\n");
          socket->flush();
          emit show_requested();
        }
      });
    }
  });
  return true;
}

bool SingleInstance::notify_running(int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(_name);
  if (!socket.waitForConnected(timeout_ms)) return false;
  socket.write(SHOW);
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  const bool answered = socket.waitForReadyRead(timeout_ms);
  socket.disconnectFromServer();
  return answered;
}

}  // namespace orvane
