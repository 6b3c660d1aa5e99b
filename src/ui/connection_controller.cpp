#include "ui/connection_controller.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>

#include "log/app_logger.h"
#include "store/config_store.h"

namespace orvane {

namespace {

// The sidebar line while the automatic group has picked `name`.
QString auto_node_line(const QString& name) { return QStringLiteral("当前节点：自动选择（%1）").arg(name); }

// The `now` member of a group in a `proxies` map, or "".
std::string now_of(const Json& proxies, const char* group) {
  try {
    const auto it = proxies.find(group);
    if (it == proxies.end() || !it->is_object()) return {};
    const auto now = it->find("now");
    return now != it->end() && now->is_string() ? now->get<std::string>() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

bool starts_with_p(const std::string& tag) { return tag.rfind("p-", 0) == 0; }
}  // namespace

void post_to_ui(std::shared_ptr<bool> alive, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [alive = std::move(alive), fn = std::move(fn)] {
        if (!*alive) return;
        try {
          fn();
        } catch (...) {
        }
      },
      Qt::QueuedConnection);
}

// ---- EngineWorker ----

EngineWorker::EngineWorker(std::shared_ptr<CoreBackend> backend, Action action, ProfileSnapshot profile,
                           QObject* parent)
    : QThread(parent), _backend(std::move(backend)), _action(action), _profile(std::move(profile)) {
  setObjectName(QStringLiteral("EngineWorker"));
}

void EngineWorker::run() {
  try {
    if (_action == Action::start) {
      _outcome = _backend->start(_profile);
      emit result(_outcome.ok, QString::fromStdString(_outcome.message));
    } else {
      _backend->stop();
      emit result(true, QString());
    }
  } catch (const std::exception& e) {
    _outcome.ok = false;
    _outcome.message = e.what();
    emit result(false, QString::fromStdString(_outcome.message));
  } catch (...) {
    _outcome.ok = false;
    emit result(false, QString());
  }
}

// ---- ConnectionController ----

ConnectionController::ConnectionController(Store& store, std::shared_ptr<CoreBackend> backend, QObject* parent)
    : QObject(parent), _store(store), _backend(std::move(backend)) {
  _ctl_thread = new QThread;
  _ctl_thread->setObjectName(QStringLiteral("CoreController"));
  _ctl_context = new QObject;
  _ctl_context->moveToThread(_ctl_thread);
  connect(_ctl_thread, &QThread::finished, _ctl_context, &QObject::deleteLater);
  _ctl_thread->start();
  _timer.setInterval(1000);
  connect(&_timer, &QTimer::timeout, this, &ConnectionController::_poll);
  _timer.start();
}

ConnectionController::~ConnectionController() {
  shutdown(3000);
  *_alive = false;
}

void ConnectionController::_run_on_controller_thread(std::function<void()> fn) {
  if (!_ctl_thread || !_ctl_thread->isRunning()) return;
  QMetaObject::invokeMethod(
      _ctl_context,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
        }
      },
      Qt::QueuedConnection);
}

void ConnectionController::_drop_client() noexcept {
  // Its requests still queued or in flight answer an ended connection: they end at once.
  if (_client) _client->cancel();
  _client.reset();
}

template <class R>
void ConnectionController::_ask(std::function<R(CoreController&)> request, std::function<void(R)> apply) {
  if (!_client) return;
  std::shared_ptr<CoreController> client = _client;
  const std::uint64_t generation = _generation;
  // `this` is used only on the UI thread, after the alive check.
  _run_on_controller_thread(
      [this, alive = _alive, client, generation, request = std::move(request), apply = std::move(apply)] {
        R value{};
        try {
          value = request(*client);
        } catch (...) {
          value = R{};
        }
        post_to_ui(alive, [this, generation, apply, value = std::move(value)]() mutable {
          if (generation != _generation || !_client) return;  // an earlier connection's answer
          apply(std::move(value));
        });
      });
}

void ConnectionController::_set_state(State state) {
  _state = state;
  emit state_changed(state);
}

void ConnectionController::on_switch(bool want_on) {
  const bool running = _backend->running();
  if ((want_on && !running) || (!want_on && running)) toggle_engine();
}

void ConnectionController::toggle_engine() {
  if (_eng_worker || _shut_down) return;
  if (_backend->running()) {
    _set_state(State::disconnecting);
    _start_worker(EngineWorker::Action::stop);
  } else {
    _set_state(State::connecting);
    _start_worker(EngineWorker::Action::start);
  }
}

void ConnectionController::_start_worker(EngineWorker::Action action) {
  if (_eng_worker) return;
  ProfileSnapshot snap;
  if (action == EngineWorker::Action::start) snap = _store.snapshot();
  auto* worker = new EngineWorker(_backend, action, std::move(snap), this);
  _eng_worker = worker;
  if (action == EngineWorker::Action::start)
    connect(worker, &EngineWorker::result, this, &ConnectionController::_on_engine_started, Qt::QueuedConnection);
  else
    connect(worker, &EngineWorker::result, this, &ConnectionController::_on_engine_stopped, Qt::QueuedConnection);
  worker->start();
}

void ConnectionController::_release_worker() {
  if (EngineWorker* w = _eng_worker) {
    _eng_worker = nullptr;
    // The result is emitted as the last thing run() does; delete once the thread has ended.
    if (w->isFinished())
      w->deleteLater();
    else
      connect(w, &QThread::finished, w, &QObject::deleteLater);
  }
}

QString ConnectionController::_name_of(const std::string& tag) const {
  if (!starts_with_p(tag)) return QString::fromStdString(tag);
  Json* node = _store.find_node(std::string_view(tag).substr(2));
  if (node && node->is_object()) {
    const auto it = node->find("name");
    if (it != node->end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
  }
  return QString::fromStdString(tag);
}

void ConnectionController::_on_engine_started(bool ok, const QString& text) {
  StartOutcome outcome;
  if (_eng_worker) outcome = _eng_worker->outcome();
  if (!ok) {
    _set_state(State::disconnected);
    emit node_line(QStringLiteral("当前节点：未选择"), QString());
    emit toast(text);
    app_logger::warn(QStringLiteral("启动失败：") + text);
    _release_worker();
    return;
  }
  try {
    _backend->apply_start(_store, outcome);
  } catch (...) {
  }
  _client = std::shared_ptr<CoreController>(_backend->controller(outcome.api_port, outcome.secret));
  // The core runs either way; when the system proxy could not follow, the user must know that
  // traffic does not go through it by itself.
  QString proxy_problem;
  _connected_warning.clear();
  if (outcome.proxy_error) {
    _connected_warning = QStringLiteral("未能设置系统代理：%1。可手动设置代理 127.0.0.1:%2")
                             .arg(QString::fromStdString(*outcome.proxy_error))
                             .arg(outcome.mixed_port);
    proxy_problem = QStringLiteral("已连接，但") + _connected_warning;
    app_logger::warn(proxy_problem);
  }
  _connected_text = QStringLiteral("已连接");
  _mixed_port = outcome.mixed_port;
  _api_port = outcome.api_port;
  _secret = outcome.secret;
  ++_generation;
  _last.reset();
  _totals_pending = false;
  _set_state(State::connected);
  const std::uint64_t generation = _generation;
  QTimer::singleShot(1500, this, [this, generation] {
    if (generation == _generation && _client) emit want_info_refresh();
  });

  std::optional<std::string> selected;
  if (const auto it = _store.data().find("selected"); it != _store.data().end() && it->is_string())
    selected = it->get<std::string>();
  Json* node = selected && !selected->empty() ? _store.find_node(*selected) : nullptr;
  if (node) {
    const std::string tag = "p-" + *selected;
    const QString name = _name_of(tag);
    _auto_mode = false;
    _using_tag = tag;
    emit node_line(QStringLiteral("当前节点：") + name, name);
    emit using_changed(QString::fromStdString(tag));
    emit toast(proxy_problem.isEmpty() ? QStringLiteral("已连接：") + name : proxy_problem);
    app_logger::info(QStringLiteral("已连接：") + name);
    const std::uint64_t switches = _switches->load();
    QTimer::singleShot(250, this, [this, generation, tag, name, switches] {
      if (generation == _generation && _client) _select_stored(tag, name, switches);
    });
  } else {
    _auto_mode = true;
    _ask<bool>([](CoreController& c) { return c.select("auto"); }, [](bool) {});
    emit node_line(QStringLiteral("当前节点：自动选择最快节点"), QString());
    emit toast(proxy_problem.isEmpty() ? QStringLiteral("已连接（自动选择最快节点）") : proxy_problem);
    app_logger::info(QStringLiteral("已连接：自动节点"));
    QTimer::singleShot(1200, this, [this, generation] {
      if (generation == _generation && _client) _refresh_auto_latency();
    });
  }
  _release_worker();
}

void ConnectionController::_select_stored(const std::string& tag, const QString& name, std::uint64_t seen) {
  (void)name;
  // Selects the node in the core's selector again and measures it for the latency card, unless
  // the user has switched to another node since the connection was made (`seen` switches then).
  _ask<std::optional<int>>(
      [tag, seen, switches = _switches](CoreController& c) -> std::optional<int> {
        if (switches->load() != seen) return std::nullopt;
        c.select(tag);
        return c.delay(tag);
      },
      [this](std::optional<int> ms) {
        if (ms && *ms > 0) emit latency(QString::number(*ms) + QStringLiteral(" ms"));
      });
}

void ConnectionController::switch_starting() { ++*_switches; }

void ConnectionController::set_using(const std::string& tag) {
  ++*_switches;
  _auto_mode = false;
  if (_using_tag != tag) {
    _using_tag = tag;
    emit using_changed(QString::fromStdString(tag));
  }
}

std::unique_ptr<CoreController> ConnectionController::new_client() const {
  if (!_client) return nullptr;
  return _backend->controller(_api_port, _secret);
}

void ConnectionController::show_node(const QString& name) { emit node_line(QStringLiteral("当前节点：") + name, name); }

void ConnectionController::show_latency(int ms) { emit latency(QString::number(ms) + QStringLiteral(" ms")); }

void ConnectionController::_on_engine_stopped(bool, const QString&) {
  _drop_client();
  ++_generation;
  _using_tag.reset();
  emit using_changed(QString());
  _set_state(State::disconnected);
  emit node_line(QStringLiteral("当前节点：未选择"), QString());
  emit speeds(0, 0, -1);
  emit toast(QStringLiteral("已断开"));
  app_logger::info(QStringLiteral("已停止"));
  _release_worker();
}

void ConnectionController::_refresh_auto_latency() {
  _ask<Json>([](CoreController& c) { return c.proxies(); },
             [this](Json proxies) {
               const std::string member = now_of(proxies, "auto");
               if (member.empty()) return;
               try {
                 const Json& history = proxies.at(member).at("history");
                 if (history.is_array() && !history.empty()) {
                   const Json& last = history.back();
                   const auto d = last.find("delay");
                   if (d != last.end() && d->is_number_integer() && d->get<long long>() != 0)
                     emit latency(QString::number(d->get<long long>()) + QStringLiteral(" ms"));
                 }
               } catch (const std::exception&) {
               }
               const QString name = _name_of(member);
               emit node_line(auto_node_line(name), name);
               if (starts_with_p(member) && _using_tag != member) {
                 _using_tag = member;
                 emit using_changed(QString::fromStdString(member));
               }
             });
}

void ConnectionController::_sync_using() {
  _ask<Json>([](CoreController& c) { return c.proxies(); },
             [this](Json proxies) {
               std::string candidate = now_of(proxies, "select");
               if (candidate == "auto") candidate = now_of(proxies, "auto");
               if (candidate.empty() || !starts_with_p(candidate)) return;
               if (candidate != _using_tag) {
                 _using_tag = candidate;
                 emit using_changed(QString::fromStdString(candidate));
               }
               if (_auto_mode && _store.find_node(std::string_view(candidate).substr(2))) {
                 const QString name = _name_of(candidate);
                 emit node_line(auto_node_line(name), name);
               }
             });
}

void ConnectionController::_poll() {
  // The connection's core is gone, whatever ended it (it died, was killed, or was ended by
  // something other than the switch): handled once, as a core death.
  if (_client && !_eng_worker && (!_backend->running() || _backend->core_exited())) {
    _drop_client();
    ++_generation;
    const std::shared_ptr<CoreBackend> backend = _backend;
    _run_on_controller_thread([backend] { backend->system_proxy_off(); });
    app_logger::error(QStringLiteral("检测到代理核心意外退出，已自动关闭系统代理、恢复直连"));
    _set_state(State::disconnected);
    emit node_line(QStringLiteral("当前节点：未选择"), QString());
    emit core_died();
    emit toast(QStringLiteral("核心已退出，已恢复直连"));
    return;
  }
  if (!_client) return;
  ++_poll_cnt;
  if (_poll_cnt % 5 == 0) _sync_using();
  // One totals request at a time: a slow controller skips ticks instead of piling them up.
  if (_totals_pending) return;
  _totals_pending = true;
  using Totals = std::pair<std::int64_t, std::int64_t>;
  _ask<Totals>([](CoreController& c) { return c.totals(); },
               [this](Totals now) {
                 _totals_pending = false;
                 const qint64 elapsed = _last_at.isValid() ? _last_at.restart() : (_last_at.start(), 1000);
                 // Speeds are per second even when a slow reply made the gap longer than one tick.
                 const double seconds = std::max<qint64>(1, (elapsed + 500) / 1000);
                 double dl = 0, ul = 0;
                 const bool failed = now == Totals{0, 0} && _last && *_last != Totals{0, 0};
                 if (_last && !failed) {
                   dl = static_cast<double>(std::max<std::int64_t>(0, now.first - _last->first)) / seconds;
                   ul = static_cast<double>(std::max<std::int64_t>(0, now.second - _last->second)) / seconds;
                 }
                 // A failed read (0, 0) keeps the last totals, so the next good read is no spike.
                 if (!failed) _last = now;
                 const auto shown = _last.value_or(now);
                 emit speeds(dl, ul, shown.first + shown.second);
               });
}

void ConnectionController::request_core_version() {
  const std::shared_ptr<CoreBackend> backend = _backend;
  QThread* thread = QThread::create([this, alive = _alive, backend] {
    QString text;
    try {
      text = QString::fromStdString(backend->core_version());
    } catch (...) {
      text.clear();
    }
    post_to_ui(alive, [this, text] { emit core_version(text); });
  });
  thread->setObjectName(QStringLiteral("CoreVersion"));
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  _version_thread = thread;
  thread->start();
}

void ConnectionController::shutdown(int wait_ms) noexcept {
  try {
    if (_shut_down) return;
    _shut_down = true;
    _timer.stop();
    // The engine's stop makes a start in progress give up at its next step and returns within a
    // few seconds whatever the start is doing; the worker then ends by itself.
    _backend->stop();
    if (EngineWorker* w = _eng_worker) {
      _eng_worker = nullptr;
      w->disconnect(this);
      // A start that had not yet begun when the stop came is not covered by it: stop again until
      // the worker has ended or the time is up.
      QElapsedTimer waited;
      waited.start();
      while (!w->wait(100) && waited.elapsed() < wait_ms) _backend->stop();
      if (w->isFinished()) {
        delete w;
      } else {
        // Still blocked: it ends by itself and then deletes itself; it holds the backend it uses.
        w->setParent(nullptr);
        connect(w, &QThread::finished, w, &QObject::deleteLater);
      }
    }
    // Requests in flight on the controller thread end now instead of at their time-outs.
    _drop_client();
    ++_generation;
    // The version question (a short run of the core) is waited for like any worker: one that has
    // ended is deleted here, not by an event loop that may never turn again.
    if (QThread* thread = _version_thread) {
      _version_thread = nullptr;
      if (thread->wait(static_cast<unsigned long>(wait_ms))) delete thread;
    }
    if (QThread* thread = _ctl_thread) {
      _ctl_thread = nullptr;
      thread->quit();
      // A request still blocked on its time-out after the wait holds only its own shared data:
      // the thread is left to end with the process instead of being destroyed while it runs.
      if (thread->wait(static_cast<unsigned long>(wait_ms))) {
        delete thread;
      }
    }
  } catch (...) {
  }
}

}  // namespace orvane
