#pragma once
// Switches the running core to one node through its controller, then measures the node's TCP
// round trip for the dashboard. Created and started on the UI thread; `done` arrives there.
// The worker keeps the tag and name it was made for, so its result can be matched.
//
// Threading: construct, start, cancel and wait on the UI thread; `run` is the worker thread.
#include <QString>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "ui/core_backend.h"

namespace orvane {

class SwitchWorker : public QThread {
  Q_OBJECT
 public:
  // Measures a node: whole milliseconds or nothing. Default: the TCP round trip (measure_node).
  using Measure = std::function<std::optional<int>(const Json& node)>;

  SwitchWorker(std::unique_ptr<CoreController> client, std::string tag, Json node, QString name,
               QObject* parent = nullptr, Measure measure = {});
  // Cancels and waits for the run at most STOP_WAIT_MS. Delete it only once it has finished (it
  // deletes itself on `finished` in the node list).
  ~SwitchWorker() override;
  static constexpr int STOP_WAIT_MS = 3000;

  // Any thread: a controller request in flight ends at once and the node is not measured; the run
  // then reports a failure (or a switch without a figure when the controller had already taken it).
  void cancel() noexcept;

  const std::string& tag() const { return _tag; }
  const QString& name() const { return _name; }

 signals:
  // `ms`: int milliseconds or a null QVariant; `error`: the controller's reason on failure.
  void done(bool ok, const QVariant& ms, const QString& error);

 protected:
  void run() override;

 private:
  std::unique_ptr<CoreController> _client;
  std::string _tag;
  Json _node;
  QString _name;
  Measure _measure;
  std::atomic<bool> _cancel{false};
};

}  // namespace orvane
