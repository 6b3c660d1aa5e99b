#pragma once
// One running client per user. The first start holds a lock file in the data folder and listens on
// a per-user local socket; a later start finds the lock taken, asks the running client to show its
// window and then exits without touching the system proxy or the core. UI thread only.
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace orvane {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `data_dir`: the folder that holds the lock file "instance.lock"; the socket name derives from it
  // and lives in a folder only this user can write (the runtime folder, else the data folder).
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

  QString server_name() const { return _name; }

 signals:
  void show_requested();

 private:
  QString _name;
  QLockFile _lock;
  QLocalServer* _server = nullptr;
};

}  // namespace orvane
