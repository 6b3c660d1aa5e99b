#include "ui/engine_backend.h"

#include <QString>
#include <algorithm>
#include <filesystem>

#include "engine/clash_api.h"
#include "engine/core_path.h"
#include "engine/engine.h"
#include "log/app_logger.h"
#include "measure/true_latency_worker.h"
#include "platform/child_process.h"
#include "platform/system_proxy.h"
#include "store/config_store.h"

namespace orvane {

std::string query_core_version(const QString& core_exe) {
  const std::string fallback;  // no core there, or none that answers
  // As every core the program starts: hidden (no console window on Windows), ended with us.
  auto run = run_captured({core_exe.toStdString(), "version"}, 10000);
  if (!run || run->timed_out) return fallback;
  QString first = QString::fromStdString(run->out).section(QLatin1Char('\n'), 0, 0).trimmed();
  if (first.isEmpty()) return fallback;
  first.remove(QStringLiteral("sing-box version "));
  return QString(QStringLiteral("sing-box ") + first).toStdString();
}

namespace {

std::filesystem::path to_path(const QString& s) {
  const std::string utf8 = s.toStdString();
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The latency probe of the node in use: the address every new profile names.
constexpr const char* PROBE_URL = "https://www.gstatic.com/generate_204";

class ClashController : public CoreController {
 public:
  ClashController(int port, const std::string& secret) : _api(port, secret) { _api.set_cancel(&_cancel); }
  Json proxies() override { return _api.proxies(); }
  bool select(const std::string& tag) override { return _api.switch_to(tag).ok(); }
  Status switch_to(const std::string& tag) override { return _api.switch_to(tag); }
  std::optional<int> delay(const std::string& tag) override { return _api.delay(tag, PROBE_URL); }
  std::pair<std::int64_t, std::int64_t> totals() override { return _api.totals(); }
  bool answers(int timeout_ms) override { return _api.answers(timeout_ms); }
  void cancel() noexcept override { _cancel.store(true); }

 private:
  std::atomic<bool> _cancel{false};
  ClashAPI _api;
};

// The through-core batch test of the supervisor's core, its results passed on to the UI thread.
// The worker thread is never destroyed while it runs: a run that outlives the quit's wait is left
// to delete itself when it ends, and keeps the engine alive until then.
class EngineLatencyBatch : public LatencyBatch {
 public:
  // `owner` keeps the engine alive for as long as the test runs.
  EngineLatencyBatch(std::shared_ptr<const void> owner, Engine& engine, Store& store)
      : _worker(new TrueLatencyWorker(engine, store, nullptr, std::move(owner))) {
    connect(_worker, &TrueLatencyWorker::node_result, this, &LatencyBatch::node_result, Qt::QueuedConnection);
    connect(_worker, &TrueLatencyWorker::progress, this, &LatencyBatch::progress, Qt::QueuedConnection);
    connect(_worker, &TrueLatencyWorker::start_failed, this, &LatencyBatch::failed, Qt::QueuedConnection);
    connect(_worker, &TrueLatencyWorker::finished_all, this, &LatencyBatch::finished_all, Qt::QueuedConnection);
  }
  ~EngineLatencyBatch() override {
    // A quit has already waited its time in `stop`: the quit is not made to wait twice.
    if (!stop(_waited ? 0 : TrueLatencyWorker::STOP_WAIT_MS)) {
      _worker->disconnect(this);
      connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
      return;
    }
    delete _worker;
  }
  void start() override { _worker->start(); }
  void cancel() override {
    _cancelled = true;
    _worker->cancel();
  }
  bool cancelled() const override { return _cancelled; }
  bool stop(int wait_ms) noexcept override {
    _worker->cancel();
    _waited = true;
    return _worker->wait(static_cast<unsigned long>(std::max(0, wait_ms)));
  }

 private:
  TrueLatencyWorker* _worker;
  bool _cancelled = false;
  bool _waited = false;
};

// The core supervisor behind the connection control.
class EngineBackend : public CoreBackend, public std::enable_shared_from_this<EngineBackend> {
 public:
  EngineBackend(Engine::Paths paths, Engine::LogCallback log)
      : _resource_dir(paths.resource_dir), _engine(std::move(paths), std::move(log)) {}

  bool running() const override { return _engine.user_running(); }
  bool core_exited() const override { return _engine.healthcheck(); }
  StartOutcome start(const ProfileSnapshot& profile) override {
    auto result = std::make_shared<StartResult>(_engine.start(profile));
    StartOutcome out;
    out.ok = result->ok;
    out.message = result->message;
    out.api_port = result->api_port;
    out.secret = result->secret;
    out.mixed_port = result->mixed_port;
    out.proxy_error = result->proxy_error;
    if (result->ok && result->over_limit > 0)
      out.notice =
          "另有 " + std::to_string(result->over_limit) + " 个节点核心无法使用，已标为不可用（未删除），请检查核心版本";
    out.detail = result;
    return out;
  }
  void stop() noexcept override { _engine.stop(); }
  void apply_start(Store& store, const StartOutcome& outcome) override {
    if (const auto* result = static_cast<const StartResult*>(outcome.detail.get())) apply_start_result(store, *result);
  }
  Status rewrite_config(const ProfileSnapshot& profile) override {
    const Json selected = profile.selected ? Json(*profile.selected) : Json(nullptr);
    const auto written = _engine.write_config(profile.nodes, profile.settings, selected);
    return written ? Status{} : Status::failure(written.error());
  }
  std::unique_ptr<CoreController> controller(int port, const std::string& secret) override {
    return std::make_unique<ClashController>(port, secret);
  }
  std::unique_ptr<LatencyBatch> latency_batch(Store& store) override {
    return std::make_unique<EngineLatencyBatch>(shared_from_this(), _engine, store);
  }
  void system_proxy_off() noexcept override { switch_system_proxy_off(); }
  std::string last_core_lines() override { return _engine._read_err(0); }
  std::string core_version() override {
    return query_core_version(QString::fromStdU16String(core_exe_path(_resource_dir).u16string()));
  }
  std::unique_ptr<SubFetchWorker> sub_fetch_worker(std::vector<SubTask> tasks, ProfileSnapshot profile) override {
    return std::make_unique<SubFetchWorker>(std::move(tasks), &_engine, std::move(profile));
  }
  std::unique_ptr<InfoWorker> info_worker(std::vector<SubTask> tasks, ProfileSnapshot profile) override {
    return std::make_unique<InfoWorker>(std::move(tasks), &_engine, std::move(profile));
  }

 private:
  std::filesystem::path _resource_dir;
  Engine _engine;
};

}  // namespace

std::shared_ptr<CoreBackend> make_engine_backend(std::function<void(const std::string&)> log,
                                                 const std::filesystem::path& resource_dir) {
  Engine::Paths paths;
  paths.data_dir = to_path(app_dir());
  paths.resource_dir = resource_dir;
  return std::make_shared<EngineBackend>(std::move(paths), std::move(log));
}

std::shared_ptr<CoreBackend> make_core_backend() {
  // Called from the start worker and the core's output reader, also after the window is gone: the
  // event log takes entries from any thread.
  return make_engine_backend([](const std::string& text) { app_logger::info(QString::fromStdString(text)); });
}

}  // namespace orvane
