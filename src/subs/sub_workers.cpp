#include "subs/sub_workers.h"

#include <QCoreApplication>

#include <algorithm>

#include "engine/engine.h"
#include "log/app_logger.h"
#include "subs/smart_fetch.h"
#include "subs/sub_download.h"

namespace orvane {

namespace subs::detail {

namespace {

QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

SubWorkerBase::SubWorkerBase(std::vector<SubTask> tasks, Engine* engine, ProfileSnapshot profile, QObject* parent)
    : QThread(parent), _tasks(std::move(tasks)), _engine(engine), _profile(std::move(profile)) {}

// The most-derived destructor has already waited (`_end_run`): the run is over here.
SubWorkerBase::~SubWorkerBase() = default;

void SubWorkerBase::run() {
  _work();
  std::lock_guard lock(_end_mutex);
  _run_over = true;
  if (!_released) return;
  // Released while it ran: deleted on the UI thread once this thread has wound up (moments).
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app,
        [this] {
          wait();
          delete this;
        },
        Qt::QueuedConnection);
}

void SubWorkerBase::_end_run() noexcept {
  abort();
  if (wait(STOP_WAIT_MS)) return;
  // An aborted download ends within a second; a thread must not be destroyed while it runs, so a
  // run that did not is waited for to its end, and said so.
  app_logger::warn(QStringLiteral("订阅下载线程未能及时结束，正在等待其结束"));
  wait();
}

void SubWorkerBase::release(int wait_ms) noexcept {
  try {
    disconnect();
    setParent(nullptr);
    abort();
    if (!isRunning()) {
      delete this;  // never started, or already over
      return;
    }
    (void)wait(static_cast<unsigned long>(std::max(0, wait_ms)));
    {
      std::lock_guard lock(_end_mutex);
      if (!_run_over) {
        _released = true;  // the run's end deletes it
        return;
      }
    }
    wait();  // the run has returned: the thread is winding up
    delete this;
  } catch (...) {
  }
}

bool SubWorkerBase::_download(const SubTask& task, QVariantMap& payload) {
  try {
    FetchResult r;
    if (_engine) {
      r = smart_fetch_subscription(*_engine, task.url, task.ua, _profile, _direct_timeout, &_abort);
    } else {
      FetchOptions options;
      options.ua = task.ua;
      options.cancel = &_abort;
      r = fetch_subscription(task.url, options);
    }
    QVariantMap meta;
    for (const auto& [name, value] : r.headers) meta.insert(qtext(name), qtext(value));
    payload[QStringLiteral("ok")] = true;
    payload[QStringLiteral("text")] = qtext(r.text);
    payload[QStringLiteral("meta")] = meta;
    return true;
  } catch (const SubError& e) {
    payload[QStringLiteral("error")] = qtext(e.what());
  } catch (const std::exception&) {
    payload[QStringLiteral("error")] = QStringLiteral("下载失败：内存不足");
  }
  return false;
}

}  // namespace subs::detail

void SubFetchWorker::_work() {
  int successes = 0;
  for (const SubTask& task : _tasks) {
    if (_cancel.load()) break;
    QVariantMap payload;
    payload[QStringLiteral("sub_id")] = QString::fromStdString(task.sub_id);
    payload[QStringLiteral("ok")] = false;
    payload[QStringLiteral("text")] = QVariant();
    payload[QStringLiteral("meta")] = QVariant();
    payload[QStringLiteral("error")] = QString();
    if (_download(task, payload)) ++successes;
    emit one(payload);
  }
  emit all_done(successes);
}

void InfoWorker::_work() {
  int successes = 0;
  for (const SubTask& task : _tasks) {
    if (_cancel.load()) break;
    QVariantMap payload;
    payload[QStringLiteral("sub_id")] = QString::fromStdString(task.sub_id);
    if (!_download(task, payload)) continue;
    payload.remove(QStringLiteral("error"));
    ++successes;
    emit info(payload);
  }
  emit done(successes);
}

}  // namespace orvane
