#include "ui/subs/sub_refresh.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <deque>
#include <map>
#include <set>

#include "log/app_logger.h"
#include "nodes/node_id.h"
#include "nodes/sub_info.h"
#include "nodes/subscription_text.h"
#include "store/config_store.h"
#include "subs/sub_download.h"
#include "subs/sub_workers.h"
#include "ui/core_backend.h"
#include "ui/subs/sub_usage.h"

namespace orvane {

namespace {

// How much of a download is kept with the subscription (characters, not bytes).
constexpr std::size_t RAW_KEEP_CHARS = 20000;

QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string str_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `n` code points of UTF-8 `text`.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return text.substr(0, i);
  }
  return text;
}

// Gives each downloaded node the id (and the last figure) of the node it was before, matched by the
// node's identity: the running core knows its nodes by id, and a node that did not change stays
// the node the core has. Nodes that are new keep their fresh id.
void keep_ids(const Json& before, std::vector<Node>& downloaded) {
  std::map<std::string, std::deque<const Json*>> old_by_key;
  for (const Json& n : before)
    if (n.is_object() && !str_of(n, "id").empty()) old_by_key[_node_key(n)].push_back(&n);
  for (Node& n : downloaded) {
    const auto it = old_by_key.find(_node_key(n));
    if (it == old_by_key.end() || it->second.empty()) continue;
    const Json& old = *it->second.front();
    it->second.pop_front();
    n["id"] = old["id"];
    if (const auto latency = old.find("latency"); latency != old.end() && !n.contains("latency"))
      n["latency"] = *latency;
  }
}

Json& subs_of(Store& store) {
  Json& list = store.data()["subscriptions"];
  if (!list.is_array()) list = Json::array();
  return list;
}

double monotonic_seconds() {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  return static_cast<double>(clock.elapsed()) / 1000.0;
}

}  // namespace

SubsController::SubsController(Store& store, std::shared_ptr<CoreBackend> backend, QObject* parent)
    : QObject(parent), _store(store), _backend(std::move(backend)), _clock(monotonic_seconds) {}

SubsController::~SubsController() {
  // A download (or a temporary core) in progress is aborted; a worker that has not ended after the
  // wait deletes itself when it does, keeping the backend's core alive until then.
  // A quit has already waited for them: it is not made to wait twice.
  if (SubFetchWorker* worker = _sub_worker) worker->release(_waited ? 0 : SubFetchWorker::STOP_WAIT_MS);
  if (InfoWorker* worker = _info_worker) worker->release(_waited ? 0 : InfoWorker::STOP_WAIT_MS);
}

Json* SubsController::find_sub(const std::string& id) {
  if (id.empty()) return nullptr;
  for (Json& sub : subs_of(_store))
    if (sub.is_object() && str_of(sub, "id") == id) return &sub;
  return nullptr;
}

void SubsController::_save() {
  if (const Status saved = _store.save(); !saved.ok())
    app_logger::warn(QStringLiteral("保存配置失败：") + qstr(saved.error()));
}

// ---- add, edit, delete ----

std::string SubsController::add_sub(const QString& name, const QString& url, const QString& ua) {
  const QString address = url.trimmed();
  if (!address.startsWith(QLatin1String("http"))) {
    emit toast(QStringLiteral("请输入有效的订阅链接"), 1800);
    return {};
  }
  const QString title = name.trimmed().isEmpty() ? QStringLiteral("订阅") : name.trimmed();
  const std::string id = nodes::detail::_new_id();
  subs_of(_store).push_back(Json{{"id", id},
                                 {"name", title.toStdString()},
                                 {"url", address.toStdString()},
                                 {"ua", ua.trimmed().toStdString()},
                                 {"nodes", Json::array()},
                                 {"updated_at", "从未"}});
  _save();
  _start_sub_refresh(id, false);
  return id;
}

void SubsController::edit_sub(const std::string& id, const QString& name, const QString& url, const QString& ua) {
  Json* sub = find_sub(id);
  if (!sub) return;
  (*sub)["name"] = name.trimmed().toStdString();
  (*sub)["url"] = url.trimmed().toStdString();
  (*sub)["ua"] = ua.trimmed().toStdString();
  _save();
  _start_sub_refresh(id, false);
}

void SubsController::delete_sub(const std::string& id) {
  Json* sub = find_sub(id);
  if (!sub) return;
  std::set<std::string> ids;
  if (const auto nodes = sub->find("nodes"); nodes != sub->end() && nodes->is_array())
    for (const Json& n : *nodes) ids.insert(str_of(n, "id"));
  Json& proxies = _store.data()["proxies"];
  if (proxies.is_array()) {
    Json kept = Json::array();
    for (Json& n : proxies)
      if (str_of(n, "source_sub") != id && !ids.count(str_of(n, "id"))) kept.push_back(std::move(n));
    proxies = std::move(kept);
  }
  Json& list = subs_of(_store);
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->is_object() && str_of(*it, "id") == id) {
      list.erase(it);
      break;
    }
  _warned.remove(qstr(id));
  _save();
  emit toast(QStringLiteral("已删除订阅及其节点"), 1800);
}

// ---- refresh ----

bool SubsController::_start_sub_refresh(const std::string& id, bool silent) {
  if (_sub_worker) {
    emit toast(QStringLiteral("订阅正在更新中，请稍候…"), 1800);
    return false;
  }
  const Json* sub = find_sub(id);
  if (!sub) return false;
  const QString name = qstr(str_of(*sub, "name"));
  std::vector<SubTask> tasks{{id, str_of(*sub, "url"), str_of(*sub, "ua")}};
  std::unique_ptr<SubFetchWorker> worker = _backend->sub_fetch_worker(std::move(tasks), _store.snapshot());
  if (!worker) return false;
  _silent = {{id, silent}};
  if (!silent) emit toast(QStringLiteral("正在更新订阅：%1…").arg(name), 1800);
  worker->hold(_backend);  // its core may be used until the worker is gone
  worker->setParent(this);
  _sub_worker = worker.release();
  connect(_sub_worker, &SubFetchWorker::one, this, &SubsController::_on_sub_payload);
  connect(_sub_worker, &SubFetchWorker::all_done, this, &SubsController::_on_sub_all_done);
  connect(_sub_worker, &QThread::finished, _sub_worker, &QObject::deleteLater);
  _sub_worker->start();
  return true;
}

void SubsController::_refresh_all_subs() {
  const Json& list = subs_of(_store);
  if (list.empty() || _sub_worker) return;
  std::vector<SubTask> tasks;
  _silent.clear();
  for (const Json& sub : list) {
    if (!sub.is_object()) continue;
    const std::string id = str_of(sub, "id");
    _silent[id] = true;
    tasks.push_back({id, str_of(sub, "url"), str_of(sub, "ua")});
  }
  std::unique_ptr<SubFetchWorker> worker = _backend->sub_fetch_worker(std::move(tasks), _store.snapshot());
  if (!worker) return;
  emit toast(QStringLiteral("正在后台更新 %1 个订阅…").arg(list.size()), 1800);
  worker->hold(_backend);  // its core may be used until the worker is gone
  worker->setParent(this);
  _sub_worker = worker.release();
  connect(_sub_worker, &SubFetchWorker::one, this, &SubsController::_on_sub_payload);
  connect(_sub_worker, &SubFetchWorker::all_done, this, &SubsController::_on_sub_all_done);
  connect(_sub_worker, &QThread::finished, _sub_worker, &QObject::deleteLater);
  _sub_worker->start();
}

void SubsController::_on_sub_payload(const QVariantMap& payload) {
  const std::string id = payload.value(QStringLiteral("sub_id")).toString().toStdString();
  const Json* sub = find_sub(id);
  if (!sub) return;  // deleted while it downloaded
  const auto flag = _silent.find(id);
  const bool silent = flag == _silent.end() || flag->second;
  if (!payload.value(QStringLiteral("ok")).toBool()) {
    QString err = payload.value(QStringLiteral("error")).toString();
    if (err.isEmpty()) err = QStringLiteral("未知错误");
    app_logger::info(QStringLiteral("订阅 %1 更新失败：%2").arg(qstr(str_of(*sub, "name")), err));
    _last_error = err;
    if (!silent) emit toast(QStringLiteral("订阅更新失败：") + err, 1800);
    return;
  }
  _ingest_sub(id, payload.value(QStringLiteral("text")).toString(), payload.value(QStringLiteral("meta")).toMap(),
              silent);
}

void SubsController::_set_usage(Json& sub, const std::string& text, const QVariantMap& meta) {
  Headers headers;
  Json meta_json = Json::object();
  for (auto it = meta.cbegin(); it != meta.cend(); ++it) {
    const std::string name = it.key().toStdString();
    const std::string value = it.value().toString().toStdString();
    headers.emplace_back(name, value);
    meta_json[name] = value;
  }
  Json info = Json::array();
  for (std::string& line : extract_sub_info(text, headers)) info.push_back(std::move(line));
  sub["info"] = std::move(info);
  sub["_raw"] = first_chars(text, RAW_KEEP_CHARS);
  sub["_meta"] = std::move(meta_json);
}

void SubsController::_ingest_sub(const std::string& id, const QString& text, const QVariantMap& meta, bool silent) {
  const std::string body = text.toStdString();
  ParsedNodes parsed = parse_subscription_nodes(body);
  if (parsed.nodes.empty()) {
    _last_error = QStringLiteral("订阅内容无法识别，未解析到节点");
    if (!silent) emit toast(_last_error, 1800);
    return;
  }
  for (Node& n : parsed.nodes) n["source_sub"] = id;

  Json* sub = find_sub(id);
  if (!sub) return;
  const QString name = qstr(str_of(*sub, "name"));
  std::set<std::string> old_ids;
  if (const auto nodes = sub->find("nodes"); nodes != sub->end() && nodes->is_array()) {
    for (const Json& n : *nodes) old_ids.insert(str_of(n, "id"));
    keep_ids(*nodes, parsed.nodes);
  }

  // The selection stays on its node when the node is still there; otherwise it follows the name.
  Json& data = _store.data();
  std::optional<std::string> selected_name;
  bool selected_kept = false;
  if (const auto sel = data.find("selected"); sel != data.end() && sel->is_string()) {
    const std::string selected = sel->get<std::string>();
    if (const Json* picked = _store.find_node(selected)) selected_name = str_of(*picked, "name");
    for (const Node& n : parsed.nodes) selected_kept = selected_kept || str_of(n, "id") == selected;
  }
  std::string new_selected;
  if (selected_name && !selected_kept)
    for (const Node& n : parsed.nodes)
      if (str_of(n, "name") == *selected_name) {
        new_selected = str_of(n, "id");
        break;
      }
  sub = find_sub(id);
  _set_usage(*sub, body, meta);
  const std::size_t count = parsed.nodes.size();
  Json nodes = Json::array();
  nodes.get_ref<Json::array_t&>() = std::move(parsed.nodes);
  (*sub)["nodes"] = std::move(nodes);
  (*sub)["updated_at"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();

  // Copies of this subscription's nodes that ended up in the hand-made list go.
  if (Json& proxies = data["proxies"]; proxies.is_array()) {
    Json kept = Json::array();
    for (Json& n : proxies)
      if (str_of(n, "source_sub") != id && !old_ids.count(str_of(n, "id"))) kept.push_back(std::move(n));
    proxies = std::move(kept);
  }
  if (!new_selected.empty()) data["selected"] = new_selected;

  _save();
  ++_succeeded;
  if (parsed.over_limit) {
    app_logger::warn(QStringLiteral("订阅 %1：").arg(name) + QString::fromUtf8(TOO_MANY_NODES_MESSAGE));
    if (!silent) emit toast(QString::fromUtf8(TOO_MANY_NODES_MESSAGE), 3000);
  } else if (!silent) {
    emit toast(QStringLiteral("更新成功：%1 共 %2 个节点").arg(name).arg(count), 1800);
  }
  app_logger::info(QStringLiteral("订阅 %1 更新成功，%2 个节点").arg(name).arg(count));
  _note_warning(id);
}

void SubsController::_on_sub_all_done() {
  bool all_silent = true;
  for (const auto& [id, silent] : _silent) all_silent = all_silent && silent;
  if (all_silent && !_silent.empty()) {
    std::size_t total = 0;
    for (const Json& sub : subs_of(_store))
      if (const auto nodes = sub.find("nodes"); sub.is_object() && nodes != sub.end() && nodes->is_array())
        total += nodes->size();
    const std::size_t tried = _silent.size();
    if (_succeeded == 0)
      emit toast(QStringLiteral("订阅更新失败（成功 0/%1）：%2")
                     .arg(tried)
                     .arg(_last_error.isEmpty() ? QStringLiteral("未知错误") : _last_error),
                 3000);
    else if (_succeeded < tried)
      emit toast(QStringLiteral("订阅更新完成：成功 %1/%2，共 %3 个节点").arg(_succeeded).arg(tried).arg(total), 3000);
    else
      emit toast(QStringLiteral("全部订阅更新完成，共 %1 个节点").arg(total), 1800);
  }
  // The worker deletes itself once its thread has finished.
  _sub_worker = nullptr;
  _silent.clear();
  _succeeded = 0;
  _last_error.clear();
  _flush_warnings();
}

// ---- usage info ----

void SubsController::_maybe_refresh_info(bool force) {
  const double gap = force ? 30.0 : 75.0;
  const double now = _clock();
  if (_last_info_start && now - *_last_info_start < gap) return;
  std::vector<SubTask> tasks;
  for (const Json& sub : subs_of(_store)) {
    const std::string url = str_of(sub, "url");
    if (url.empty()) continue;
    std::string ua = str_of(sub, "ua");
    tasks.push_back({str_of(sub, "id"), url, ua.empty() ? std::string(DEFAULT_UA) : ua});
  }
  if (tasks.empty() || _info_worker) return;
  _last_info_start = now;
  std::unique_ptr<InfoWorker> worker = _backend->info_worker(std::move(tasks), _store.snapshot());
  if (!worker) return;
  worker->hold(_backend);
  worker->setParent(this);
  _info_worker = worker.release();
  connect(_info_worker, &InfoWorker::info, this, &SubsController::_on_info_payload);
  connect(_info_worker, &InfoWorker::done, this, [this] { _flush_warnings(); });
  connect(_info_worker, &QThread::finished, _info_worker, &QObject::deleteLater);
  _info_worker->start();
}

void SubsController::_on_info_payload(const QVariantMap& payload) {
  if (!payload.value(QStringLiteral("ok")).toBool()) return;
  const std::string id = payload.value(QStringLiteral("sub_id")).toString().toStdString();
  Json* sub = find_sub(id);
  if (!sub) return;
  try {
    _set_usage(*sub, payload.value(QStringLiteral("text")).toString().toStdString(),
               payload.value(QStringLiteral("meta")).toMap());
  } catch (const std::exception&) {
    return;
  }
  // Only the usage lines changed: the profile is written without announcing a change, so the node
  // list keeps its rows, order and selection. A failed write keeps the lines in memory.
  (void)_store._save_bytes(json_file_bytes(_store.data()));
  emit usage_changed();
  _note_warning(id);
}

// ---- usage warnings ----

void SubsController::_note_warning(const std::string& id) {
  const Json* sub = find_sub(id);
  if (!sub) return;
  const QDate day = today.isValid() ? today : QDate::currentDate();
  const UsageWarning warning = usage_warning(sub_usage_lines(*sub), day);
  const QString key = qstr(id);
  if (!warning.any() || _warned.value(key) == day) return;
  _warned.insert(key, day);
  _pending_warnings << warning_text(warning, qstr(str_of(*sub, "name")));
}

void SubsController::_flush_warnings() {
  if (_pending_warnings.isEmpty()) return;
  const QString text = _pending_warnings.join(QLatin1Char('\n'));
  _pending_warnings.clear();
  app_logger::warn(QString(text).replace(QLatin1Char('\n'), QStringLiteral("；")));
  // After the job's own toast has been read.
  QTimer::singleShot(warning_delay_ms, this, [this, text] { emit toast(text, 4000); });
}

// ---- quit ----

void SubsController::abort_workers() noexcept {
  if (_sub_worker) _sub_worker->abort();
  if (_info_worker) _info_worker->abort();
}

void SubsController::stop_workers(int wait_ms) noexcept {
  stop_download(wait_ms);
  stop_info(wait_ms);
}

// What an aborted worker still reports ("下载已取消") is of no interest to a quitting program.
void SubsController::stop_download(int wait_ms) noexcept {
  try {
    if (_sub_worker) {
      _waited = true;
      _sub_worker->disconnect(this);
      _sub_worker->abort();
      _sub_worker->wait(static_cast<unsigned long>(wait_ms));
    }
  } catch (...) {
  }
}

void SubsController::stop_info(int wait_ms) noexcept {
  try {
    if (_info_worker) {
      _waited = true;
      _info_worker->disconnect(this);
      _info_worker->abort();
      _info_worker->wait(static_cast<unsigned long>(wait_ms));
    }
  } catch (...) {
  }
}

}  // namespace orvane
