#pragma once
// The connection control behind the dashboard, the tray and the node list: starts and stops the
// core on the engine worker, creates the controller client once the core runs, chooses the stored
// node or the automatic group, and polls once a second (core death, traffic, every fifth tick the
// node the core really uses). It publishes what happens by signals; it owns no widget.
//
// The watchdog: a core that exits by itself, whose controller stops answering for HANG_MS, or that
// fails its check after a resume from sleep is stopped (system proxy released) and started again
// with the same profile after a pause, within the RestartBudget; then the connection ends with the
// core's last words. The setting "auto_restart_core" switches it off.
//
// Threads: the object lives on the UI thread and every public function is UI thread only. Core
// start/stop runs on an EngineWorker (QThread); controller requests run on one controller thread,
// one after the other, and their results come back to the UI thread in the order they were asked;
// a result of an earlier connection is dropped. The system proxy is switched off on the controller
// thread, never on the UI thread.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ui/core_backend.h"
#include "ui/core_watchdog.h"

namespace orvane {

class Store;
class ResumeWatch;

// Runs one core start or stop on its own thread and emits `result` exactly once.
class EngineWorker : public QThread {
  Q_OBJECT
 public:
  enum class Action { start, stop };
  EngineWorker(std::shared_ptr<CoreBackend> backend, Action action, ProfileSnapshot profile, QObject* parent = nullptr);
  Action action() const { return _action; }
  const StartOutcome& outcome() const { return _outcome; }

 signals:
  void result(bool ok, const QString& text);

 protected:
  void run() override;

 private:
  std::shared_ptr<CoreBackend> _backend;
  Action _action;
  ProfileSnapshot _profile;
  StartOutcome _outcome;
};

class ConnectionController : public QObject {
  Q_OBJECT
 public:
  enum class State { disconnected, connecting, connected, disconnecting };
  Q_ENUM(State)

  ConnectionController(Store& store, std::shared_ptr<CoreBackend> backend, QObject* parent = nullptr);
  ~ConnectionController() override;

  State state() const { return _state; }
  // The dashboard's state line while connected: "已连接".
  QString connected_text() const { return _connected_text; }
  // The state line while connecting: "正在连接…", or while the watchdog starts a failed core again
  // "核心异常，正在重新连接（第 k 次）…".
  QString connecting_text() const { return _connecting_text; }
  // The watchdog's try under way (1 … RestartBudget::MAX_TRIES), 0 when none.
  int restart_try() const { return _restart_try; }
  // What went wrong with the system proxy on the current connection, for a line under the state
  // line ("未能设置系统代理：{reason}。可手动设置代理 127.0.0.1:{port}"); empty when nothing did.
  QString connected_warning() const { return _connected_warning; }
  // The local proxy port the current connection's core listens on; 0 while not connected.
  int mixed_port() const { return _client ? _mixed_port : 0; }
  bool connected() const { return _client != nullptr; }
  bool auto_mode() const { return _auto_mode; }
  const std::optional<std::string>& using_tag() const { return _using_tag; }
  bool worker_running() const { return _eng_worker != nullptr; }
  // Counts connections (and their ends): an answer computed for another generation is stale.
  std::uint64_t generation() const { return _generation; }
  // The node tags ("p-{id}") the running core has, as its controller listed them at connect and on
  // each selector read since; null while not connected or before the first answer.
  const std::set<std::string>* core_tags() const {
    return _client && _core_tags_generation == _generation ? &_core_tags : nullptr;
  }
  CoreBackend& backend() { return *_backend; }

  // The switch's click handler: `want_on` is the state the user asked for.
  void on_switch(bool want_on);
  // Starts the core when it is not running, else stops it; nothing while a start or stop runs.
  void toggle_engine();
  // Quit: stops the poll, stops the core (system proxy off first; a start in progress gives up),
  // waits up to `wait_ms` for the engine worker and for the controller thread. A worker still
  // blocked after that is left to end by itself; nothing it does reaches this object. Never throws.
  void shutdown(int wait_ms = 3000) noexcept;
  // The session ends (log-off, shut-down): the core is stopped properly (system proxy first) right
  // now, and a log-off that is cancelled leaves the window disconnected, not with a dead core.
  // Blocks up to about Engine::STOP_WAIT_MS. Never throws.
  void stop_for_session_end() noexcept;
  // The machine woke up from sleep: once the network is back (bounded wait), the controller and
  // the node in use are checked through the core, and a failing core is started again once.
  // Public for tests; the platform's resume watch calls it.
  void on_resumed();
  // The node in use changed from outside (a switch from the node list): manual mode from now on.
  void set_using(const std::string& tag);
  // A switch to another node starts (from the node list): the stored node is no longer selected
  // again after connecting, so that selection cannot land after the user's and undo it.
  void switch_starting();
  // A controller client of its own for the current connection, or null while not connected. For
  // work on a thread of its own (the node list's switch worker): it never shares the poll's client,
  // whose requests run one after the other on the controller thread.
  std::unique_ptr<CoreController> new_client() const;
  // The dashboard's node line for a node picked from outside: "当前节点：{name}".
  void show_node(const QString& name);
  // The dashboard's latency card for a measured node switch: "{ms} ms".
  void show_latency(int ms);
  // Reads the core's selector now (after a switch): the node line, the node in use and the core's
  // node tags follow its answer. Nothing while not connected.
  void sync_selection() { _sync_using(true); }

  // The poll tick, public for tests (the timer calls it every 1000 ms).
  void _poll();
  int poll_count() const { return _poll_cnt; }
  // Asks the core for its version in the background; `core_version` carries the answer ("" when
  // there is no core).
  void request_core_version();
  // Runs `fn` on the controller thread (tests use it to wait for queued requests to drain).
  void _run_on_controller_thread(std::function<void()> fn);

 signals:
  void state_changed(orvane::ConnectionController::State state);
  // The dashboard's node line: the text and the node name whose flag to show ("" for none).
  void node_line(const QString& text, const QString& flag_name);
  void speeds(double dl_bytes_per_s, double ul_bytes_per_s, qint64 total_bytes);
  void latency(const QString& text);
  void using_changed(const QString& tag);  // "" for none: the node rows re-mark
  // core_tags() has a new value.
  void core_tags_changed();
  void toast(const QString& text);
  void core_died();
  void core_version(const QString& text);
  // Fired 1500 ms after a successful connect: a forced refresh of the subscriptions' usage info.
  void want_info_refresh();

 private:
  void _on_engine_started(bool ok, const QString& text);
  // The watchdog: the controller's answer, a failed core, the restart's steps.
  void _check_answers();
  void _on_core_failure(const QString& what, bool exited);
  void _next_try(const QString& why, const std::optional<RestartBudget::Try>& next);
  void _on_core_halted(const QString& why, int pause_ms);
  void _give_up(const QString& reason);
  void _ensure_resume_watch();
  void _on_engine_stopped(bool ok, const QString& text);
  void _release_worker();
  void _set_state(State state);
  void _start_worker(EngineWorker::Action action);
  // Reads the selector: the core's node tags, the node in use and (with `show_line`) the dashboard's
  // node line and the mode. An answer queued before a later switch started is not applied.
  void _sync_using(bool show_line);
  void _refresh_auto_latency();
  void _select_stored(const std::string& tag, const QString& name, std::uint64_t seen);
  QString _name_of(const std::string& tag) const;
  // Queues `request` on the controller thread with the current client; `apply` then runs on the UI
  // thread with its result unless the connection changed meanwhile.
  template <class R>
  void _ask(std::function<R(CoreController&)> request, std::function<void(R)> apply);
  // Ends the connection's controller client (and its requests in flight).
  void _drop_client() noexcept;

  Store& _store;
  std::shared_ptr<CoreBackend> _backend;
  State _state = State::disconnected;
  QPointer<EngineWorker> _eng_worker;
  std::shared_ptr<CoreController> _client;  // non-null exactly while connected
  int _api_port = 0;                        // the controller of the current connection
  std::string _secret;
  std::uint64_t _generation = 0;  // counts connections; stale results are dropped
  // Counts the user's switches; read on the controller thread just before it selects a node.
  std::shared_ptr<std::atomic<std::uint64_t>> _switches = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> _using_tag;
  std::set<std::string> _core_tags;
  std::uint64_t _core_tags_generation = 0;  // the connection _core_tags were read from
  bool _auto_mode = false;
  int _poll_cnt = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> _last;  // totals of the previous reading
  QElapsedTimer _last_at;
  bool _totals_pending = false;
  QTimer _timer;
  QThread* _ctl_thread = nullptr;     // the controller thread; left running at exit only if blocked
  QObject* _ctl_context = nullptr;    // lives on _ctl_thread, deleted when it finishes
  QPointer<QThread> _version_thread;  // the core version question, while it runs
  QString _connected_text;
  QString _connecting_text = QStringLiteral("正在连接…");
  // The watchdog's state: the controller's last answer, the tries of the current restart.
  HangWatch _hang;
  bool _ping_pending = false;
  std::shared_ptr<CoreController> _watch_client;  // asks the controller on its own thread
  QThread* _watch_thread = nullptr;
  QObject* _watch_context = nullptr;
  RestartBudget _budget{restart_first_pause_ms()};
  QElapsedTimer _clock;      // the budget's clock
  int _restart_try = 0;      // the try under way, 0 when none
  bool _single_try = false;  // a restart after a resume: one try only
  QTimer _restart_timer;     // the pause before the next try
  std::unique_ptr<ResumeWatch> _resume_watch;
  bool _resume_watch_tried = false;
  bool _resume_check = false;  // a resume's check runs
  std::shared_ptr<std::atomic<bool>> _quitting = std::make_shared<std::atomic<bool>>(false);
  QString _connected_warning;
  int _mixed_port = 0;  // the local proxy port of the current connection
  // True while this object lives; read and cleared on the UI thread only. Work on other threads
  // posts its answer to the application object with a copy of it, never through `this`.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  bool _shut_down = false;
};

// Runs `fn` on the UI thread later, unless `alive` is false by then. Any thread.
void post_to_ui(std::shared_ptr<bool> alive, std::function<void()> fn);

}  // namespace orvane
