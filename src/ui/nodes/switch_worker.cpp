#include "ui/nodes/switch_worker.h"

#include <exception>

#include "measure/latency.h"

namespace orvane {

SwitchWorker::SwitchWorker(std::unique_ptr<CoreController> client, std::string tag, Json node, QString name,
                           QObject* parent, Measure measure)
    : QThread(parent),
      _client(std::move(client)),
      _tag(std::move(tag)),
      _node(std::move(node)),
      _name(std::move(name)),
      _measure(std::move(measure)) {
  setObjectName(QStringLiteral("SwitchWorker"));
  // The TCP round trip, best of the usual tries, one at a time so that a cancel skips the rest.
  if (!_measure)
    _measure = [cancel = &_cancel](const Json& n) -> std::optional<int> {
      std::optional<int> best;
      for (int i = 0; i < measure::DEFAULT_TRIES && !cancel->load(); ++i) {
        const auto sample = measure::measure_node(n, nullptr, 1);
        if (!sample.ok()) break;
        if (sample.value() && (!best || *sample.value() < *best)) best = sample.value();
      }
      return best;
    };
}

SwitchWorker::~SwitchWorker() {
  cancel();
  wait(STOP_WAIT_MS);
}

void SwitchWorker::cancel() noexcept {
  _cancel.store(true);
  if (_client) _client->cancel();
}

void SwitchWorker::run() {
  Status selected = Status::failure("");
  try {
    if (_client) selected = _client->switch_to(_tag);
  } catch (const std::exception& e) {
    selected = Status::failure(e.what());
  } catch (...) {
  }
  if (!selected.ok()) {
    emit done(false, QVariant(), QString::fromStdString(selected.error()));
    return;
  }
  // The controller took the node: that is a switch, whether or not the node answers a probe.
  std::optional<int> ms;
  try {
    if (!_cancel.load()) ms = _measure(_node);
  } catch (...) {
    ms.reset();
  }
  emit done(true, ms ? QVariant(*ms) : QVariant(), QString());
}

}  // namespace orvane
