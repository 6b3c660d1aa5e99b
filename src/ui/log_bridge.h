#pragma once
// Carries event-log entries from whatever thread wrote them to the UI thread. `push` may be called
// from any thread (it is the event log's listener); it queues the entry and posts one drain per
// burst, so ten thousand entries in a row cost ten thousand appends to a list, not ten thousand
// events. The drain runs on the bridge's thread (the UI thread) and emits `sig` for each entry, at
// most DRAIN_CHUNK per turn of the event loop, so a burst never holds the UI thread for long.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace orvane {

class LogBridge : public QObject {
  Q_OBJECT
 public:
  static constexpr int DRAIN_CHUNK = 250;

  explicit LogBridge(QObject* parent = nullptr);
  ~LogBridge() override;

  // Any thread. After the bridge is destroyed, pushes are dropped.
  void push(const QString& time, const QString& level, const QString& message);

 signals:
  void sig(const QString& time, const QString& level, const QString& message);

 private:
  void _drain();
  struct Queue;
  std::shared_ptr<Queue> _queue;

 public:
  // A pusher that stays safe after the bridge is gone: what the event-log listener holds.
  std::function<void(const QString&, const QString&, const QString&)> pusher() const;
};

}  // namespace orvane
