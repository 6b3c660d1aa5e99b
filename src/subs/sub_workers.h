#pragma once
// Background subscription downloads for the subscriptions page: SubFetchWorker refreshes the nodes
// of one or all subscriptions, InfoWorker only their usage lines. Each runs its task list once, one
// download after another, and hands every result to the UI thread by a queued signal; parsing and
// storing are the UI thread's.
//
// Threading: construct, start, cancel, abort, release and destroy on the UI thread; `run` is the
// worker thread. The engine (when given) outlives the worker, or its owner is handed to `hold`;
// `smart_fetch_subscription` with it is safe from the worker thread. Payload maps are built on the
// worker thread and copied into the signals.
//
// Lifetime: an owner ends a worker with `release`, which never blocks for longer than it is told
// and never destroys a running thread: a worker still running after the wait is deleted once its
// run has ended. Deleting a worker directly aborts it and waits for it (an aborted run ends within
// a second).
//
// Payload keys: `sub_id` (the task's id), `ok` (bool), `text` (the body, or null), `meta` (the
// response headers as a map, or null), `error` (the failure's message, empty on success; absent
// from InfoWorker's payloads, which are sent for successes only).
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/config_store.h"

namespace orvane {

class Engine;

struct SubTask {
  std::string sub_id;
  std::string url;
  std::string ua;  // may be empty: the default User-Agent
};

namespace subs::detail {

// Shared by both workers: the task list, the engine, the profile snapshot, the two flags and the
// end of life. The run itself is the derived class's `_work`.
class SubWorkerBase : public QThread {
  Q_OBJECT
 public:
  SubWorkerBase(std::vector<SubTask> tasks, Engine* engine, ProfileSnapshot profile, QObject* parent);
  ~SubWorkerBase() override;

  static constexpr int STOP_WAIT_MS = 3000;

  // Keeps `owner` (whatever owns the engine) alive for as long as this worker exists.
  void hold(std::shared_ptr<const void> owner) { _keep_alive = std::move(owner); }

  // Stops before the next task; the download in progress runs to its end and is reported.
  void cancel() { _cancel.store(true); }
  // For quitting: cancel() plus the download (and any temporary core) in progress ended at once;
  // the thread then ends within a second. Its task is reported as failed ("下载已取消").
  void abort() {
    _cancel.store(true);
    _abort.store(true);
  }
  bool cancelled() const { return _cancel.load(); }

  // The owner is done with this worker: nothing it sends reaches anyone any more, the run is
  // aborted and waited for at most `wait_ms`; the worker is deleted now when the run has ended,
  // else by the UI thread as soon as it ends. The caller must not use the worker afterwards.
  void release(int wait_ms = STOP_WAIT_MS) noexcept;

  // Tests: the direct attempt's time-out of the smart download (6 s).
  void _set_direct_timeout_for_tests(double seconds) { _direct_timeout = seconds; }

 protected:
  // The derived class's run; it may use its own members and signals until it returns.
  virtual void _work() = 0;
  // Every most-derived destructor calls this first, while the run can still use the whole object:
  // aborts and waits for the run.
  void _end_run() noexcept;
  // One download: true with text and headers set, or false with the error set.
  bool _download(const SubTask& task, QVariantMap& payload);
  std::vector<SubTask> _tasks;

  std::atomic<bool> _cancel{false};

 private:
  void run() final;

  Engine* _engine;
  ProfileSnapshot _profile;
  std::atomic<bool> _abort{false};
  double _direct_timeout = 6.0;
  std::shared_ptr<const void> _keep_alive;
  // Who deletes the worker: the run's end and `release` meet here, whichever comes second does.
  std::mutex _end_mutex;
  bool _run_over = false;
  bool _released = false;
};

}  // namespace subs::detail

class SubFetchWorker final : public subs::detail::SubWorkerBase {
  Q_OBJECT
 public:
  // `profile` is only used with an engine (the candidate nodes of the proxied download).
  explicit SubFetchWorker(std::vector<SubTask> tasks, Engine* engine = nullptr, ProfileSnapshot profile = {},
                          QObject* parent = nullptr)
      : SubWorkerBase(std::move(tasks), engine, std::move(profile), parent) {}
  ~SubFetchWorker() override { _end_run(); }

 signals:
  void one(const QVariantMap& payload);  // once per started task, in task order
  void all_done(int successes);          // once at the end, also after a cancel

 private:
  void _work() override;
};

class InfoWorker final : public subs::detail::SubWorkerBase {
  Q_OBJECT
 public:
  explicit InfoWorker(std::vector<SubTask> tasks, Engine* engine = nullptr, ProfileSnapshot profile = {},
                      QObject* parent = nullptr)
      : SubWorkerBase(std::move(tasks), engine, std::move(profile), parent) {}
  ~InfoWorker() override { _end_run(); }

 signals:
  void info(const QVariantMap& payload);  // successful downloads only, in task order
  void done(int successes);               // once at the end

 private:
  void _work() override;
};

}  // namespace orvane
