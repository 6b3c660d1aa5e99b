#pragma once
// The batch latency test of every node, for the node list: starts the core backend's LatencyBatch,
// writes each node's figure into the profile as it comes, saves at the end and says how it ended.
// A node the test did not measure (cancelled, its core gone, not in the running core) keeps the
// figure it had. It owns no widget: the page shows `progress`, `node_changed` and `ended`.
//
// Threads: UI thread only. The batch reports by queued signals; a run that was stopped or replaced
// reports nothing more.
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class ConnectionController;
class LatencyBatch;
class Store;

// The usable nodes of the profile (not marked unusable) that the running core does not have: they
// are in its configuration from the next connect. Empty while not connected or before the core
// listed its nodes.
std::vector<std::string> nodes_new_to_core(Store& store, const ConnectionController& control);

class LatencyRun : public QObject {
  Q_OBJECT
 public:
  LatencyRun(Store& store, ConnectionController& control, QObject* parent = nullptr);
  // A running test is cancelled and waited for (see LatencyBatch); nothing more is reported.
  ~LatencyRun() override;

  enum class Toggle { started, cancelling, no_nodes, unavailable };
  // Starts the test over every node, or asks the running one to stop.
  Toggle toggle();
  bool running() const { return _batch != nullptr; }
  LatencyBatch* batch() const { return _batch.get(); }

  // Quit, first step: asks the test to stop, without waiting.
  void cancel() noexcept;
  // Quit: cancels the test and waits for it at most `wait_ms`; its results are dropped.
  void stop(int wait_ms) noexcept;

 signals:
  void progress(int done, int total);
  // The node's figure in the profile changed.
  void node_changed(const std::string& id);
  // The test ended: what the user reads, and for how long.
  void ended(const QString& text, int msec);

 private:
  void _on_result(const QString& node_id, const QVariant& delay);
  void _on_done(int done);

  Store& _store;
  ConnectionController& _control;
  std::unique_ptr<LatencyBatch> _batch;
  QString _error;  // why the running test could not measure, or stopped early
};

}  // namespace orvane
