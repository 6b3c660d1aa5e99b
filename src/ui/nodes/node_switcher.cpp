#include "ui/nodes/node_switcher.h"

#include <QElapsedTimer>
#include <algorithm>
#include <utility>

#include "ui/connection_controller.h"

namespace orvane {

NodeSwitcher::NodeSwitcher(ConnectionController& control, QObject* parent) : QObject(parent), _control(control) {}

NodeSwitcher::~NodeSwitcher() { stop(SwitchWorker::STOP_WAIT_MS); }

bool NodeSwitcher::start(const std::string& tag, const QString& name, const Json& node) {
  if (!_control.connected()) return false;
  std::unique_ptr<CoreController> client = _control.new_client();
  if (!client) return false;
  _control.switch_starting();
  // The switch it replaces ends at once (its controller request too) and is never reported.
  _replaced.removeAll(QPointer<SwitchWorker>());
  if (SwitchWorker* previous = _current) {
    previous->cancel();
    if (previous->isRunning()) _replaced.push_back(previous);
  }
  const std::uint64_t generation = _control.generation();
  const std::uint64_t sequence = ++_sequence;
  // No parent: a switch still running at quit is left to end by itself instead of being destroyed.
  auto* worker = new SwitchWorker(std::move(client), tag, node, name, nullptr, _measure);
  connect(worker, &SwitchWorker::done, this,
          [this, worker, generation, sequence](bool ok, const QVariant& ms, const QString& error) {
            _on_done(worker, generation, sequence, ok, ms, error);
          });
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  _current = worker;
  worker->start();
  return true;
}

void NodeSwitcher::_on_done(SwitchWorker* worker, std::uint64_t generation, std::uint64_t sequence, bool ok,
                            const QVariant& ms, const QString& error) {
  // A newer switch replaced this one, or the connection it was made on has ended: the answer
  // describes nothing the window shows any more.
  if (sequence != _sequence || generation != _control.generation() || !_control.connected()) return;
  // The worker is deleted only after its thread finished, which is after this queued call.
  const int value = ok && ms.isValid() && !ms.isNull() ? ms.toInt() : 0;
  if (ok) {
    _control.set_using(worker->tag());
    if (value > 0) _control.show_latency(value);
  }
  // The node line and the node in use follow what the core's selector says, also after a failure.
  _control.sync_selection();
  emit switched(ok, worker->name(), value, error);
}

void NodeSwitcher::cancel_all() noexcept {
  try {
    for (SwitchWorker* worker : _replaced)
      if (worker) worker->cancel();
    if (SwitchWorker* worker = _current) worker->cancel();
  } catch (...) {
  }
}

void NodeSwitcher::stop(int wait_ms) noexcept {
  try {
    QList<QPointer<SwitchWorker>> running = std::exchange(_replaced, {});
    running.push_back(std::exchange(_current, nullptr));
    ++_sequence;  // nothing still queued is applied
    // Their controller requests in flight end at once; a run still going after the wait deletes
    // itself when it ends.
    for (SwitchWorker* worker : running)
      if (worker) {
        worker->disconnect(this);
        worker->cancel();
      }
    QElapsedTimer waited;
    waited.start();
    for (SwitchWorker* worker : running)
      if (worker && worker->wait(static_cast<unsigned long>(std::max<qint64>(0, wait_ms - waited.elapsed()))))
        delete worker;  // ended: gone now, not on an event loop that may not turn again
  } catch (...) {
  }
}

}  // namespace orvane
