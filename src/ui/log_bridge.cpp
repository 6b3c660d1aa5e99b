#include "ui/log_bridge.h"

#include <QMetaObject>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

namespace orvane {

struct LogBridge::Queue {
  std::mutex lock;
  LogBridge* target = nullptr;  // null once the bridge is gone; guarded by `lock`
  bool posted = false;          // a drain is on its way
  struct Item {
    QString time, level, message;
  };
  std::vector<Item> items;

  void push(const QString& time, const QString& level, const QString& message) {
    std::lock_guard guard(lock);
    if (!target) return;
    items.push_back(Item{time, level, message});
    if (posted) return;
    posted = true;
    // Posting under the lock: the destructor cannot finish while the target is being used.
    LogBridge* bridge = target;
    QMetaObject::invokeMethod(
        bridge, [bridge] { bridge->_drain(); }, Qt::QueuedConnection);
  }
};

LogBridge::LogBridge(QObject* parent) : QObject(parent), _queue(std::make_shared<Queue>()) { _queue->target = this; }

LogBridge::~LogBridge() {
  std::lock_guard guard(_queue->lock);
  _queue->target = nullptr;
}

void LogBridge::push(const QString& time, const QString& level, const QString& message) {
  _queue->push(time, level, message);
}

std::function<void(const QString&, const QString&, const QString&)> LogBridge::pusher() const {
  std::shared_ptr<Queue> queue = _queue;
  return
      [queue](const QString& time, const QString& level, const QString& message) { queue->push(time, level, message); };
}

void LogBridge::_drain() {
  std::vector<Queue::Item> batch;
  {
    std::lock_guard guard(_queue->lock);
    const std::size_t n = std::min<std::size_t>(_queue->items.size(), DRAIN_CHUNK);
    batch.assign(std::make_move_iterator(_queue->items.begin()),
                 std::make_move_iterator(_queue->items.begin() + static_cast<std::ptrdiff_t>(n)));
    _queue->items.erase(_queue->items.begin(), _queue->items.begin() + static_cast<std::ptrdiff_t>(n));
    if (_queue->items.empty())
      _queue->posted = false;
    else
      QMetaObject::invokeMethod(
          this, [this] { _drain(); }, Qt::QueuedConnection);
  }
  for (const Queue::Item& item : batch) emit sig(item.time, item.level, item.message);
}

}  // namespace orvane
