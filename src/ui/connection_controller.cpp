#include "ui/connection_controller.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <exception>

#include "engine/engine.h"
#include "log/app_logger.h"
#include "platform/power_events.h"
#include "store/config_store.h"
#include "store/settings.h"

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

// The last few lines the core wrote, for the message of a connection that ended for good.
QString last_lines(const std::string& tail, int count) {
  QStringList lines = QString::fromStdString(tail).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (QString& line : lines) line = line.trimmed();
  lines.removeAll(QString());
  return lines.mid(std::max(0, static_cast<int>(lines.size()) - count)).join(QLatin1Char('\n'));
}

// How long a resume waits for the network before it checks the core anyway.
constexpr int RESUME_NETWORK_WAIT_MS = 30000;

// The watchdog's clock (monotonic, ms), read on the thread that asks the controller.
std::int64_t watch_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
  // The watchdog's questions run apart from the controller thread, whose requests (a delay test)
  // may take longer than a hung core is given.
  _watch_thread = new QThread;
  _watch_thread->setObjectName(QStringLiteral("CoreWatch"));
  _watch_context = new QObject;
  _watch_context->moveToThread(_watch_thread);
  connect(_watch_thread, &QThread::finished, _watch_context, &QObject::deleteLater);
  _watch_thread->start();
  _clock.start();
  _restart_timer.setSingleShot(true);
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
  if (_watch_client) _watch_client->cancel();
  _watch_client.reset();
  _ping_pending = false;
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
  if (_restart_try > 0) {
    // The user ends a restart that waits for its next try: the core is down already.
    _restart_try = 0;
    _restart_timer.stop();
    _set_state(State::disconnecting);
    _start_worker(EngineWorker::Action::stop);
    return;
  }
  if (_backend->running()) {
    _set_state(State::disconnecting);
    _start_worker(EngineWorker::Action::stop);
  } else {
    _budget.reset();  // a connection the user asks for starts the watchdog's count afresh
    _connecting_text = QStringLiteral("正在连接…");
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
  // What the start's clean-up found is kept on a failed start too: a retry does not check it again.
  if (!ok) {
    try {
      _backend->apply_start(_store, outcome);
    } catch (...) {
    }
  }
  if (!ok && _restart_try > 0) {
    _release_worker();
    _next_try(text, _single_try ? std::nullopt : _budget.take(_clock.elapsed()));
    return;
  }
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
  _watch_client = std::shared_ptr<CoreController>(_backend->controller(outcome.api_port, outcome.secret));
  _hang.reset();
  _ping_pending = false;
  if (_restart_try > 0) {
    app_logger::info(QStringLiteral("核心已重新启动（第 %1 次），连接已恢复").arg(_restart_try));
    _restart_try = 0;
  }
  _single_try = false;
  _connecting_text = QStringLiteral("正在连接…");
  _ensure_resume_watch();
  if (!outcome.notice.empty()) app_logger::warn(QString::fromStdString(outcome.notice));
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
  // A node marked unusable was left out of the configuration: the automatic group carries the traffic.
  if (node && node->is_object() && node->contains(UNUSABLE_KEY)) {
    app_logger::warn(QStringLiteral("所选节点 %1 不可用，已改用自动选择").arg(_name_of("p-" + *selected)));
    node = nullptr;
  }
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
  // What the core really has and uses; the automatic group's pick is read once it has tested.
  _sync_using(!_auto_mode);
  // Nodes the core could not use were left out of this connection: said after the connected text.
  if (!outcome.notice.empty()) emit toast(QStringLiteral("已连接。") + QString::fromStdString(outcome.notice));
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
      [this, seen](std::optional<int> ms) {
        // A switch made meanwhile shows its own figure.
        if (_switches->load() != seen) return;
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

void ConnectionController::_sync_using(bool show_line) {
  const std::uint64_t seen = _switches->load();
  _ask<Json>([](CoreController& c) { return c.proxies(); },
             [this, show_line, seen](Json proxies) {
               const std::string chosen = now_of(proxies, "select");
               if (chosen.empty()) return;  // no answer
               std::set<std::string> tags;
               for (auto it = proxies.begin(); it != proxies.end(); ++it)
                 if (starts_with_p(it.key())) tags.insert(it.key());
               if (_core_tags_generation != _generation || tags != _core_tags) {
                 _core_tags = std::move(tags);
                 _core_tags_generation = _generation;
                 emit core_tags_changed();
               }
               // A switch started after this question: its own read follows it.
               if (_switches->load() != seen) return;
               const bool via_auto = chosen == "auto";
               const std::string member = via_auto ? now_of(proxies, "auto") : chosen;
               if (starts_with_p(member) && member != _using_tag) {
                 _using_tag = member;
                 emit using_changed(QString::fromStdString(member));
               }
               // A node gone from the profile meanwhile keeps the line it had.
               if (!show_line || (starts_with_p(member) && !_store.find_node(std::string_view(member).substr(2))))
                 return;
               _auto_mode = via_auto;
               const QString name = _name_of(member);
               if (!via_auto)
                 emit node_line(QStringLiteral("当前节点：") + name, name);
               else if (member.empty())
                 emit node_line(QStringLiteral("当前节点：自动选择最快节点"), QString());
               else
                 emit node_line(auto_node_line(name), name);
             });
}

void ConnectionController::_poll() {
  // The connection's core is gone, whatever ended it (it died, was killed, or was ended by
  // something other than the switch): handled once, as a core death.
  if (_client && !_eng_worker && (!_backend->running() || _backend->core_exited())) {
    _on_core_failure(QStringLiteral("检测到代理核心意外退出"), true);
    return;
  }
  if (!_client) return;
  _check_answers();
  if (!_client) return;
  ++_poll_cnt;
  if (_poll_cnt % 5 == 0) _sync_using(true);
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

// ---- the watchdog ----

void ConnectionController::_check_answers() {
  if (_eng_worker || _resume_check) return;  // a resume's check has its own, longer, bounds
  if (_hang.hung()) {
    _on_core_failure(QStringLiteral("代理核心已 %1 秒没有响应").arg(_hang.silent_ms() / 1000), false);
    return;
  }
  if (_ping_pending || !_watch_client || !_watch_thread) return;
  _ping_pending = true;
  std::shared_ptr<CoreController> client = _watch_client;
  const std::uint64_t generation = _generation;
  QMetaObject::invokeMethod(
      _watch_context,
      [this, alive = _alive, client, generation] {
        bool ok = false;
        const std::int64_t asked = watch_clock_ms();
        try {
          ok = client->answers(PING_TIMEOUT_MS);
        } catch (...) {
        }
        const std::int64_t ended = watch_clock_ms();
        post_to_ui(alive, [this, generation, ok, asked, ended] {
          if (generation != _generation) return;
          _ping_pending = false;
          if (ok)
            _hang.answered();
          else
            _hang.unanswered(asked, ended);
        });
      },
      Qt::QueuedConnection);
}

void ConnectionController::_on_core_failure(const QString& what, bool exited) {
  _drop_client();
  ++_generation;
  _using_tag.reset();
  emit using_changed(QString());
  if (!bool_setting(_store.settings(), "auto_restart_core") && exited) {
    const std::shared_ptr<CoreBackend> backend = _backend;
    _run_on_controller_thread([backend] { backend->system_proxy_off(); });
    app_logger::error(what + QStringLiteral("，已自动关闭系统代理、恢复直连"));
    _set_state(State::disconnected);
    emit node_line(QStringLiteral("当前节点：未选择"), QString());
    emit core_died();
    emit toast(QStringLiteral("核心已退出，已恢复直连"));
    return;
  }
  app_logger::error(what);
  std::optional<RestartBudget::Try> next;
  if (bool_setting(_store.settings(), "auto_restart_core"))
    next = _single_try ? std::optional<RestartBudget::Try>(RestartBudget::Try{1, 0}) : _budget.take(_clock.elapsed());
  _next_try(what, next);
}

// Stops what is left of the failed core (system proxy first, then the core, hung or not, and its
// run closed), then, after the try's pause, starts it again; without a try left the connection ends.
void ConnectionController::_next_try(const QString& why, const std::optional<RestartBudget::Try>& next) {
  if (!next) {
    _give_up(why);
    return;
  }
  _restart_try = next->number;
  _connecting_text = QStringLiteral("核心异常，正在重新连接（第 %1 次）…").arg(next->number);
  app_logger::warn(
      QStringLiteral("核心异常，已关闭系统代理，%1 毫秒后第 %2 次重新连接").arg(next->pause_ms).arg(next->number));
  _set_state(State::connecting);
  emit node_line(QStringLiteral("当前节点：未选择"), QString());
  auto* worker = new EngineWorker(_backend, EngineWorker::Action::stop, {}, this);
  _eng_worker = worker;
  const int pause_ms = next->pause_ms;
  connect(
      worker, &EngineWorker::result, this, [this, why, pause_ms] { _on_core_halted(why, pause_ms); },
      Qt::QueuedConnection);
  worker->start();
}

void ConnectionController::_on_core_halted(const QString& why, int pause_ms) {
  (void)why;
  _release_worker();
  if (_restart_try == 0 || _shut_down) return;
  _restart_timer.disconnect();
  connect(&_restart_timer, &QTimer::timeout, this, [this] {
    if (_restart_try == 0 || _eng_worker || _shut_down) return;
    app_logger::info(QStringLiteral("正在重新启动核心（第 %1 次）").arg(_restart_try));
    _start_worker(EngineWorker::Action::start);
  });
  _restart_timer.start(pause_ms);
}

// The core failed for good: the connection ends with the core's last words. The engine is stopped
// already (a failed start leaves no core and gives the system proxy back); stopping again makes
// sure of it.
void ConnectionController::_give_up(const QString& reason) {
  _restart_try = 0;
  _single_try = false;
  _restart_timer.stop();
  _connecting_text = QStringLiteral("正在连接…");
  auto* worker = new EngineWorker(_backend, EngineWorker::Action::stop, {}, this);
  _eng_worker = worker;
  connect(
      worker, &EngineWorker::result, this,
      [this, reason] {
        _release_worker();
        QString lines;
        try {
          lines = last_lines(_backend->last_core_lines(), 5);
        } catch (...) {
        }
        app_logger::error(QStringLiteral("核心异常，已断开连接并恢复直连：") + reason +
                          (lines.isEmpty() ? QString() : QStringLiteral("\n核心最后的输出：\n") + lines));
        _set_state(State::disconnected);
        emit node_line(QStringLiteral("当前节点：未选择"), QString());
        emit speeds(0, 0, -1);
        emit core_died();
        emit toast(QStringLiteral("核心异常，已断开连接并恢复直连：") + reason);
      },
      Qt::QueuedConnection);
  worker->start();
}

void ConnectionController::_ensure_resume_watch() {
  if (_resume_watch_tried) return;
  _resume_watch_tried = true;
  std::string why;
  _resume_watch = watch_resume([alive = _alive, this] { post_to_ui(alive, [this] { on_resumed(); }); }, &why);
  if (!_resume_watch) app_logger::info(QStringLiteral("无法监听系统休眠唤醒：") + QString::fromStdString(why));
}

void ConnectionController::on_resumed() {
  if (!_client || _eng_worker) {
    app_logger::info(QStringLiteral("系统已从休眠中唤醒"));
    return;
  }
  app_logger::info(QStringLiteral("系统已从休眠中唤醒，等待网络恢复后检查核心"));
  const std::shared_ptr<CoreController> client = _watch_client;
  const std::uint64_t generation = _generation;
  const std::string tag = _using_tag.value_or(std::string("select"));
  _resume_check = true;
  QMetaObject::invokeMethod(
      _watch_context,
      [this, alive = _alive, client, generation, tag, quitting = _quitting] {
        QElapsedTimer waited;
        waited.start();
        while (!network_available() && waited.elapsed() < RESUME_NETWORK_WAIT_MS && !quitting->load())
          QThread::msleep(250);
        const bool network = network_available();
        const bool answers = client && client->answers(PING_TIMEOUT_MS);
        const bool node = answers && client->delay(tag).has_value();
        post_to_ui(alive, [this, generation, network, answers, node, ms = waited.elapsed()] {
          _resume_check = false;
          _hang.reset();  // questions from before the sleep tell nothing
          if (generation != _generation || !_client) return;
          app_logger::info(network ? QStringLiteral("网络已恢复（%1 毫秒）").arg(ms)
                                   : QStringLiteral("等待网络超时（%1 秒），仍检查核心").arg(ms / 1000));
          if (!answers) {
            app_logger::warn(QStringLiteral("唤醒后核心控制接口无响应"));
          } else if (!node) {
            app_logger::warn(QStringLiteral("唤醒后当前节点经核心测试失败"));
          } else {
            app_logger::info(QStringLiteral("唤醒后检查通过：核心与当前节点正常"));
            return;
          }
          if (!network) return;  // no network: a new core would not do better
          _single_try = true;
          _on_core_failure(QStringLiteral("休眠唤醒后核心检查失败，重新启动核心"), false);
        });
      },
      Qt::QueuedConnection);
}

void ConnectionController::stop_for_session_end() noexcept {
  try {
    if (_shut_down) return;
    const bool restarting = _restart_try > 0;
    _restart_try = 0;
    _restart_timer.stop();
    // The engine's own stop: system proxy first, then the core, its run closed. A start under way
    // gives up; its worker's answer then ends in "disconnected".
    _backend->stop();
    if (_client || _state == State::connected || restarting) {
      _drop_client();
      ++_generation;
      _using_tag.reset();
      emit using_changed(QString());
      app_logger::info(QStringLiteral("系统注销或关机，已停止核心并恢复直连"));
      _set_state(State::disconnected);
      emit node_line(QStringLiteral("当前节点：未选择"), QString());
      emit speeds(0, 0, -1);
    }
  } catch (...) {
  }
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
    _restart_timer.stop();
    _restart_try = 0;
    _quitting->store(true);
    _resume_watch.reset();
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
    if (QThread* thread = _watch_thread) {
      _watch_thread = nullptr;
      thread->quit();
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
