#pragma once
// What the connection control needs from the core: start and stop it, see whether it died, and
// talk to its controller. The window drives the real core supervisor through this interface (an
// adapter over Engine and ClashAPI); tests drive the connection control with their own backend.
//
// Threads: `start` and `stop` block and run on the engine worker thread (`stop` also at quit on
// the UI thread); `running` and `core_exited` are called from the UI thread while a start or stop
// may be running; `apply_start` runs on the UI thread. CoreController calls block and run on the
// controller thread of the connection control (several calls never overlap on one client).
#include <QObject>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "store/config_store.h"
#include "subs/sub_workers.h"

namespace orvane {

// The outcome of a core start, handed to the UI thread.
struct StartOutcome {
  bool ok = false;
  std::string message;  // the user-visible text ("已连接（{n} 个节点）", "还没有节点，请先添加或导入订阅", …)
  int api_port = 0;                    // the controller port the core listens on
  std::string secret;                  // the controller secret ("" for none)
  std::shared_ptr<const void> detail;  // backend-specific data for apply_start (ports, pruned nodes)
  int mixed_port = 0;                  // the local proxy port
  // Set when the core runs but the system proxy could not be set: the platform's reason.
  std::optional<std::string> proxy_error;
  // Something the user should know about a start that succeeded (nodes left out), or "".
  std::string notice;
};

class CoreController {
 public:
  virtual ~CoreController() = default;
  // The `proxies` map of the controller, or an empty object on any failure.
  virtual Json proxies() = 0;
  // Selects `tag` in the selector group; false on any failure.
  virtual bool select(const std::string& tag) = 0;
  // The same with the controller's error text on failure (a node switch shows it; "" when there is
  // none to give).
  virtual Status switch_to(const std::string& tag) { return select(tag) ? Status{} : Status::failure(""); }
  // Latency of `tag` through the core in ms, or nothing.
  virtual std::optional<int> delay(const std::string& tag) = 0;
  // Cumulative (download, upload) bytes; (0, 0) on any failure.
  virtual std::pair<std::int64_t, std::int64_t> totals() = 0;
  // Whether the controller answers within `timeout_ms` (the watchdog's question); a controller
  // that cannot be asked counts as answering.
  virtual bool answers(int timeout_ms) {
    (void)timeout_ms;
    return true;
  }
  // Any thread: every request in flight ends at once and later ones fail at once (quit).
  virtual void cancel() noexcept {}
};

// The batch latency test of every node through the core, as the node list runs it. Created,
// started and cancelled on the UI thread; its signals arrive on the UI thread. `node_result`
// carries the node id and the milliseconds (int) or a null QVariant, once per node as results come
// in; `progress` follows each; `finished_all` comes once at the end, also after a cancellation.
// `failed` comes before it when the test could not run at all (no core to measure through), with
// the reason in the words a connect uses, or stopped because its core went away.
class LatencyBatch : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void start() = 0;
  virtual void cancel() = 0;
  virtual bool cancelled() const = 0;
  // Quit: cancels and waits up to `wait_ms` for the run to end; true when it has. Never throws.
  virtual bool stop(int wait_ms) noexcept {
    (void)wait_ms;
    try {
      cancel();
    } catch (...) {
    }
    return true;
  }

 signals:
  void node_result(const QString& node_id, const QVariant& delay);
  void progress(int done, int total);
  void failed(const QString& message);
  void finished_all(int done);
};

class CoreBackend {
 public:
  virtual ~CoreBackend() = default;
  // The user's connection core runs (a through-core test's silent core does not count).
  virtual bool running() const = 0;
  // The core this backend started has exited by itself (not through stop).
  virtual bool core_exited() const = 0;
  virtual StartOutcome start(const ProfileSnapshot& profile) = 0;
  // Ends the core whoever started it, within about 3 s whatever the backend is doing (a start in
  // progress gives up).
  virtual void stop() noexcept = 0;
  // UI thread, after a start: what the start decided goes into the profile (ports, pruned nodes).
  virtual void apply_start(Store& store, const StartOutcome& outcome) {
    (void)store;
    (void)outcome;
  }
  virtual std::unique_ptr<CoreController> controller(int port, const std::string& secret) = 0;
  // UI thread, while a core runs and no start or stop is under way: writes the configuration file
  // again from `profile` without touching the core, which reads it at its next start.
  virtual Status rewrite_config(const ProfileSnapshot& profile) {
    (void)profile;
    return {};
  }
  // UI thread: the batch test over all nodes of `store` (taken now); null when this backend cannot
  // run one.
  virtual std::unique_ptr<LatencyBatch> latency_batch(Store& store) {
    (void)store;
    return nullptr;
  }
  // Releases the system proxy after the core died: the user's kept setting back, or off (never
  // throws); runs off the UI thread.
  virtual void system_proxy_off() noexcept = 0;
  // The last lines the core wrote (the tail of its log, a short file read), for the message of a
  // connection that ended because its core kept failing; "" when there are none.
  virtual std::string last_core_lines() { return {}; }
  // The core's version line ("sing-box 1.x.y"), or "" when there is no core to ask.
  // Blocks up to 10 s; runs off the UI thread.
  virtual std::string core_version() = 0;
  // UI thread: the subscription workers (not started) over `tasks`, whose downloads fall back to
  // this backend's core (the running one, or temporary ones over the nodes of `profile`); null
  // when this backend cannot download. The caller keeps the backend alive while they run.
  virtual std::unique_ptr<SubFetchWorker> sub_fetch_worker(std::vector<SubTask> tasks, ProfileSnapshot profile) {
    (void)tasks;
    (void)profile;
    return nullptr;
  }
  virtual std::unique_ptr<InfoWorker> info_worker(std::vector<SubTask> tasks, ProfileSnapshot profile) {
    (void)tasks;
    (void)profile;
    return nullptr;
  }
};

}  // namespace orvane
