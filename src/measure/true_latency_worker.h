#pragma once
// The batch test through the core: for each node, the core's controller measures a real HTTPS
// request through that node's outbound. Four nodes at a time; the node in use is not switched and
// the system proxy is not touched. When the core is not running the worker starts it for the test
// (without the system proxy) and stops it afterwards. Only the nodes the core has are measured (a
// running core knows the profile it started with); the others get no result. When the core goes
// away during the run (it died, or the connection ended), the run stops: the nodes not measured
// by then get no result, and `start_failed` says why.
//
// The core the run uses: a core already running (the user's or another test's) is used as it is
// and left running; otherwise the run starts a silent core and stops exactly that run at its end,
// unless the user's connection has taken it over meanwhile.
//
// Threading: construct, `cancel` and connect to the signals on the UI thread (the node list is
// taken from the store at construction); the run happens on the worker's own thread and a pool of
// four; signals arrive queued on the receiver's thread. A cancel ends the requests in flight too,
// so the run ends within about a second.
#include <QThread>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/engine.h"
#include "store/config_store.h"

namespace orvane {

class TrueLatencyWorker : public QThread {
  Q_OBJECT
 public:
  static constexpr int TRIES = 2;
  static constexpr int TIMEOUT_MS = 8000;
  static constexpr int POOL = 4;

  // `keep_alive` is held until the worker is destroyed (the owner of `engine`).
  TrueLatencyWorker(Engine& engine, Store& store, QObject* parent = nullptr,
                    std::shared_ptr<const void> keep_alive = {});
  // Cancels and waits for the run, at most STOP_WAIT_MS; a run that is still going then must not
  // be destroyed: delete the worker only once `finished` came (or wait() returned true).
  ~TrueLatencyWorker() override;
  static constexpr int STOP_WAIT_MS = 3000;

  // Any thread: the run stops with the next node that finishes.
  void cancel() { _cancel.store(true); }

  // Test hook: the check targets (default: the two connectivity-check addresses).
  void set_targets(std::vector<std::string> targets) { _targets = std::move(targets); }

 signals:
  // `delay`: milliseconds (int) or a null QVariant when the node answered nothing.
  void node_result(const QString& node_id, const QVariant& delay);
  void progress(int done, int total);
  // The run had no core to measure through: the start's own message (the same words a connect
  // shows, e.g. where the missing core belongs), then `finished_all(0)`; or the core went away
  // during the run, then `finished_all` with the nodes measured before. Not sent after a cancel.
  void start_failed(const QString& message);
  void finished_all(int done);

 protected:
  void run() override;

 private:
  Engine& _engine;
  Store& _store;
  ProfileSnapshot _profile;
  std::vector<std::string> _targets;
  std::atomic<bool> _cancel{false};
  std::shared_ptr<const void> _keep_alive;
};

// The two check targets, in the order they are tried.
extern const char* const TRUE_LATENCY_TARGETS[2];

// One node's through-core delay: for each target in order, `tries` questions (also when the first
// gave a value), the smallest value of 0 or more wins; the next target is asked only when a
// target gave nothing. A set `cancel` skips the questions not yet asked. `ask` (url) → delay.
std::optional<int> _best_delay(const std::function<std::optional<int>(const std::string& url)>& ask,
                               const std::vector<std::string>& targets, int tries, const std::atomic<bool>& cancel);

}  // namespace orvane
