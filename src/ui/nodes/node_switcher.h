#pragma once
// The live switch of the running core to one node, for the node list: one SwitchWorker per switch,
// a newer switch cancels the one it replaces. Each answer carries the connection generation and
// the switch's sequence number it was started under; only the answer of the latest switch of the
// live connection is applied (node in use, latency card, the selector read again) and reported.
// It owns no widget: the page shows what `switched` says.
//
// Threads: UI thread only. The workers run on their own threads and answer by queued signals.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <string>

#include "common/json.h"
#include "ui/nodes/switch_worker.h"

namespace orvane {

class ConnectionController;

class NodeSwitcher : public QObject {
  Q_OBJECT
 public:
  explicit NodeSwitcher(ConnectionController& control, QObject* parent = nullptr);
  // Cancels every switch still running and waits for them at most SwitchWorker::STOP_WAIT_MS.
  ~NodeSwitcher() override;

  // Switches the running core to `tag` and then measures `node` (a copy of its record). False
  // while not connected.
  bool start(const std::string& tag, const QString& name, const Json& node);
  // The latest switch, while it runs or until its thread has finished.
  SwitchWorker* current() const { return _current.data(); }
  // Test hook: how a switch measures the node (default: its TCP round trip).
  void set_measure(SwitchWorker::Measure measure) { _measure = std::move(measure); }

  // Quit, first step: asks every switch to stop, without waiting.
  void cancel_all() noexcept;
  // Quit: cancels every switch and waits for them at most `wait_ms` in all; one still running then
  // ends by itself and nothing it reports is applied.
  void stop(int wait_ms) noexcept;

 signals:
  // The latest switch of the live connection ended. `ms` > 0: the node's round trip; `error`:
  // the controller's reason on failure ("" when it gave none).
  void switched(bool ok, const QString& name, int ms, const QString& error);

 private:
  void _on_done(SwitchWorker* worker, std::uint64_t generation, std::uint64_t sequence, bool ok, const QVariant& ms,
                const QString& error);

  ConnectionController& _control;
  QPointer<SwitchWorker> _current;
  QList<QPointer<SwitchWorker>> _replaced;  // cancelled, still ending
  std::uint64_t _sequence = 0;
  SwitchWorker::Measure _measure;
};

}  // namespace orvane
