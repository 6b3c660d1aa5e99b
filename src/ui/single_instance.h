#pragma once
// One running client per user. The first start holds a lock file in the data folder and listens on
// a per-user local channel (platform/instance_channel.h); a later start finds the lock taken and
// hands a request to the running client: "show" (bring the window to the front) or "quit" (end
// through the normal quit, which stops the core and gives the system proxy back). The later start
// itself never touches the system proxy or the core. UI thread only.
#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

namespace orvane {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `data_dir`: the folder that holds the lock file "instance.lock"; the channel's name derives
  // from it.
  explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is now the one client (the lock is held; a stale lock of a dead client
  // is taken over). False when another client runs.
  bool acquire();
  // Starts listening for later starts; call once the window exists. False when the name cannot be
  // listened on (a later start then cannot reach this client; the lock still keeps it out). UI
  // thread.
  bool listen();
  // Second start: asks the running client to show its window. True when it answered.
  bool notify_running(int timeout_ms = 2000);

  enum class QuitResult {
    NotRunning,    // no client ran: the lock is now this process's
    Ended,         // the client accepted and ended within the time: the lock is now this process's
    NoAnswer,      // a client holds the lock but did not accept the request (hung, or too old to know it)
    StillRunning,  // the client accepted but had not ended when the time was up
  };
  // Asks the running client to quit and waits until it has ended (its lock is free), at most
  // `timeout_ms` in all. Blocks the calling thread; for a start of its own (`--quit`), not for
  // the running client.
  QuitResult quit_running(int timeout_ms);

  QString server_name() const { return _name; }

 signals:
  void show_requested();
  // Emitted after the request was answered; connect it queued, so the answer leaves first.
  void quit_requested();

 private:
  // Sends one request line; true when the client answered "ok".
  bool _send(const QByteArray& request, int timeout_ms);

  QString _name;
  QLockFile _lock;
  QLocalServer* _server = nullptr;
};

}  // namespace orvane
