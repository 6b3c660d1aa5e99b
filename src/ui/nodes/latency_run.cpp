#include "ui/nodes/latency_run.h"

#include <set>
#include <utility>

#include "engine/engine.h"
#include "log/app_logger.h"
#include "store/config_store.h"
#include "ui/connection_controller.h"
#include "ui/core_backend.h"

namespace orvane {

std::vector<std::string> nodes_new_to_core(Store& store, const ConnectionController& control) {
  std::vector<std::string> ids;
  const std::set<std::string>* tags = control.core_tags();
  if (!tags) return ids;
  for (const Json* node : store.all_nodes()) {
    if (!node->is_object() || node->contains(UNUSABLE_KEY)) continue;
    const auto id = node->find("id");
    if (id == node->end() || !id->is_string()) continue;
    if (!tags->count("p-" + id->get<std::string>())) ids.push_back(id->get<std::string>());
  }
  return ids;
}

LatencyRun::LatencyRun(Store& store, ConnectionController& control, QObject* parent)
    : QObject(parent), _store(store), _control(control) {}

LatencyRun::~LatencyRun() {
  if (_batch) {
    _batch->disconnect(this);
    _batch->cancel();
    _batch.reset();
  }
}

LatencyRun::Toggle LatencyRun::toggle() {
  if (_batch) {
    _batch->cancel();
    return Toggle::cancelling;
  }
  const int n = static_cast<int>(_store.all_nodes().size());
  if (n == 0) return Toggle::no_nodes;
  std::unique_ptr<LatencyBatch> batch = _control.backend().latency_batch(_store);
  if (!batch) return Toggle::unavailable;
  connect(batch.get(), &LatencyBatch::node_result, this, &LatencyRun::_on_result);
  connect(batch.get(), &LatencyBatch::progress, this, &LatencyRun::progress);
  connect(batch.get(), &LatencyBatch::failed, this, [this](const QString& message) { _error = message; });
  connect(batch.get(), &LatencyBatch::finished_all, this, &LatencyRun::_on_done);
  _error.clear();
  _batch = std::move(batch);
  app_logger::info(QStringLiteral("批量真实延迟测速开始，共 %1 个节点").arg(n));
  _batch->start();
  return Toggle::started;
}

void LatencyRun::_on_result(const QString& node_id, const QVariant& delay) {
  const std::string id = node_id.toStdString();
  Json* node = _store.find_node(id);
  if (!node || !node->is_object()) return;
  (*node)["latency"] = delay.isValid() && !delay.isNull() ? Json(delay.toInt()) : Json(nullptr);
  emit node_changed(id);
}

void LatencyRun::_on_done(int done) {
  const bool cancelled = _batch && _batch->cancelled();
  // The batch sent this signal: it goes once the signal has returned.
  if (_batch) _batch.release()->deleteLater();
  (void)_store.save();  // a failed save keeps the results in memory for the next one
  if (!cancelled && !_error.isEmpty()) {
    // Nothing (or not everything) was measured because the core was missing or went away: say why.
    app_logger::warn(QStringLiteral("批量测速未完成（完成 %1 个节点）：").arg(done) + _error);
    emit ended(std::exchange(_error, QString()), 3000);
    return;
  }
  app_logger::ok(QStringLiteral("批量测速结束，完成 %1 个节点").arg(done) +
                 (cancelled ? QStringLiteral("（用户取消）") : QString()));
  if (cancelled) {
    emit ended(QStringLiteral("测速已取消"), 1800);
    return;
  }
  QString text = QStringLiteral("测速完成（%1 个节点）").arg(done);
  if (const std::size_t fresh = nodes_new_to_core(_store, _control).size(); fresh > 0)
    text += QStringLiteral("，%1 个新节点重新连接后生效").arg(fresh);
  emit ended(text, 1800);
}

void LatencyRun::cancel() noexcept {
  try {
    if (_batch) _batch->cancel();
  } catch (...) {
  }
}

void LatencyRun::stop(int wait_ms) noexcept {
  try {
    if (!_batch) return;
    _batch->disconnect(this);
    std::unique_ptr<LatencyBatch> batch = std::move(_batch);
    batch->stop(wait_ms);
    // A run that is still going keeps what it needs and deletes itself when it ends.
    batch.reset();
  } catch (...) {
  }
}

}  // namespace orvane
