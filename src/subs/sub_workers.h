#pragma once
// Background subscription downloads for the subscriptions page: SubFetchWorker refreshes the nodes
// of one or all subscriptions, InfoWorker only their usage lines. Each runs its task list once, one
// download after another, and hands every result to the UI thread by a queued signal; parsing and
// storing are the UI thread's.
//
// Threading: construct, start, cancel, abort and destroy on the UI thread; `run` is the worker
// thread. The engine (when given) outlives the worker; `smart_fetch_subscription` with it is safe
// from the worker thread. Payload maps are built on the worker thread and copied into the signals.
//
// Payload keys: `sub_id` (the task's id), `ok` (bool), `text` (the body, or null), `meta` (the
// response headers as a map, or null), `error` (the failure's message, empty on success; absent
// from InfoWorker's payloads, which are sent for successes only).
#include <QThread>
#include <QVariantMap>

#include <atomic>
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

// Shared by both workers: the task list, the engine, the profile snapshot and the two flags.
class SubWorkerBase : public QThread {
  Q_OBJECT
 public:
  SubWorkerBase(std::vector<SubTask> tasks, Engine* engine, ProfileSnapshot profile, QObject* parent);
  ~SubWorkerBase() override;  // abort(), then waits for the thread

  // Stops before the next task; the download in progress runs to its end and is reported.
  void cancel() { _cancel.store(true); }
  // For quitting: cancel() plus the download (and any temporary core) in progress ended at once;
  // the thread then ends within a second. Its task is reported as failed ("下载已取消").
  void abort() {
    _cancel.store(true);
    _abort.store(true);
  }
  bool cancelled() const { return _cancel.load(); }

  // Tests: the direct attempt's time-out of the smart download (6 s).
  void _set_direct_timeout_for_tests(double seconds) { _direct_timeout = seconds; }

 protected:
  // One download: true with text and headers set, or false with the error set.
  bool _download(const SubTask& task, QVariantMap& payload);
  std::vector<SubTask> _tasks;

  std::atomic<bool> _cancel{false};

 private:
  Engine* _engine;
  ProfileSnapshot _profile;
  std::atomic<bool> _abort{false};
  double _direct_timeout = 6.0;
};

}  // namespace subs::detail

class SubFetchWorker : public subs::detail::SubWorkerBase {
  Q_OBJECT
 public:
  // `profile` is only used with an engine (the candidate nodes of the proxied download).
  explicit SubFetchWorker(std::vector<SubTask> tasks, Engine* engine = nullptr, ProfileSnapshot profile = {},
                          QObject* parent = nullptr)
      : SubWorkerBase(std::move(tasks), engine, std::move(profile), parent) {}

 signals:
  void one(const QVariantMap& payload);  // once per started task, in task order
  void all_done(int successes);          // once at the end, also after a cancel

 protected:
  void run() override;
};

class InfoWorker : public subs::detail::SubWorkerBase {
  Q_OBJECT
 public:
  explicit InfoWorker(std::vector<SubTask> tasks, Engine* engine = nullptr, ProfileSnapshot profile = {},
                      QObject* parent = nullptr)
      : SubWorkerBase(std::move(tasks), engine, std::move(profile), parent) {}

 signals:
  void info(const QVariantMap& payload);  // successful downloads only, in task order
  void done(int successes);               // once at the end

 protected:
  void run() override;
};

}  // namespace orvane
