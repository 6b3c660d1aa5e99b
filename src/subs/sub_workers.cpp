#include "subs/sub_workers.h"

#include "engine/engine.h"
#include "subs/smart_fetch.h"
#include "subs/sub_download.h"

namespace orvane {

namespace subs::detail {

namespace {

QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

SubWorkerBase::SubWorkerBase(std::vector<SubTask> tasks, Engine* engine, ProfileSnapshot profile, QObject* parent)
    : QThread(parent), _tasks(std::move(tasks)), _engine(engine), _profile(std::move(profile)) {}

SubWorkerBase::~SubWorkerBase() {
  abort();
  wait();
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

void SubFetchWorker::run() {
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

void InfoWorker::run() {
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
