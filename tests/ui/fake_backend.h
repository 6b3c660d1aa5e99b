#pragma once
// A core backend for the connection-control tests: starts and stops instantly (or when released),
// can "die", and answers controller requests from values the test sets. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <QTimer>
#include <map>
#include <mutex>

#include "store/config_store.h"
#include "ui/core_backend.h"

namespace orvane::test {

class FakeBackend : public CoreBackend {
 public:
  // What the controller answers.
  struct Core {
    std::mutex m;
    Json proxies = Json::object();
    std::pair<std::int64_t, std::int64_t> totals{0, 0};
    std::vector<std::string> selected;
    std::optional<int> delay = 42;
    // When set, answers the delay questions instead of `delay` (called without the lock held).
    std::function<std::optional<int>(const std::string& tag)> delay_fn;
    // A refused selection: select fails with this reason.
    std::optional<std::string> refuse_select;
    // Batch test answers by node id (absent: 100 ms); after `batch_hold_after` results the batch
    // waits for a cancel.
    std::map<std::string, std::optional<int>> batch_delays;
    int batch_hold_after = -1;
    bool deaf = false;  // the controller stops answering (a hung core)
  };

  bool running() const override { return _running.load(); }
  bool core_exited() const override { return _running.load() && _dead.load(); }
  StartOutcome start(const ProfileSnapshot& profile) override {
    _wait_gate();
    ++starts;
    StartOutcome out;
    if (profile.nodes.empty()) {
      out.message = "还没有节点，请先添加或导入订阅";
      return out;
    }
    if (fail_starts) {
      out.message = "核心启动失败：FATAL[0000] start service: boom";
      return out;
    }
    _dead = false;
    _running = true;
    out.ok = true;
    out.message = "已连接（" + std::to_string(profile.nodes.size()) + " 个节点）";
    out.api_port = 9090;
    out.mixed_port = 2080;
    out.proxy_error = proxy_error;
    return out;
  }
  void stop() noexcept override {
    _wait_gate();
    ++stops;
    _running = false;
    _dead = false;
  }
  std::unique_ptr<CoreController> controller(int, const std::string&) override {
    return std::make_unique<Client>(core);
  }
  std::unique_ptr<LatencyBatch> latency_batch(Store& store) override {
    std::vector<std::string> ids;
    for (const Json* n : store.all_nodes()) ids.push_back(n->value("id", std::string()));
    ++batches;
    return std::make_unique<Batch>(core, std::move(ids));
  }
  void system_proxy_off() noexcept override { ++proxy_offs; }
  std::string core_version() override { return "sing-box 1.14.1-test"; }
  std::string last_core_lines() override { return "INFO[0000] starting\nFATAL[0000] start service: boom\n"; }

  void kill_core() { _dead = true; }
  // The core is gone without having died by itself (ended by something else than the switch).
  void vanish() { _running = false; }
  // While held, start and stop block until released (a slow core start).
  void hold() {
    std::lock_guard<std::mutex> l(_gate_m);
    _held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(_gate_m);
      _held = false;
    }
    _gate_cv.notify_all();
  }

  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::atomic<int> starts{0}, stops{0}, proxy_offs{0}, batches{0};
  std::atomic<bool> fail_starts{false};    // every start fails as a core that exits at once
  std::optional<std::string> proxy_error;  // the next start cannot set the system proxy

 private:
  struct Client : CoreController {
    explicit Client(std::shared_ptr<Core> c) : core(std::move(c)) {}
    Json proxies() override {
      std::lock_guard<std::mutex> l(core->m);
      return core->proxies;
    }
    bool select(const std::string& tag) override { return switch_to(tag).ok(); }
    Status switch_to(const std::string& tag) override {
      std::lock_guard<std::mutex> l(core->m);
      if (core->refuse_select) return Status::failure(*core->refuse_select);
      core->selected.push_back(tag);
      return {};
    }
    std::optional<int> delay(const std::string& tag) override {
      std::function<std::optional<int>(const std::string&)> fn;
      {
        std::lock_guard<std::mutex> l(core->m);
        if (!core->delay_fn) return core->delay;
        fn = core->delay_fn;
      }
      return fn(tag);
    }
    std::pair<std::int64_t, std::int64_t> totals() override {
      std::lock_guard<std::mutex> l(core->m);
      return core->totals;
    }
    bool answers(int) override {
      std::lock_guard<std::mutex> l(core->m);
      return !core->deaf;
    }
    std::shared_ptr<Core> core;
  };
  // Answers one node per turn of the event loop, on the UI thread.
  class Batch : public LatencyBatch {
   public:
    Batch(std::shared_ptr<Core> c, std::vector<std::string> ids) : _core(std::move(c)), _ids(std::move(ids)) {
      _tick.setInterval(0);
      QObject::connect(&_tick, &QTimer::timeout, this, [this] { _step(); });
    }
    void start() override { _tick.start(); }
    void cancel() override {
      _cancelled = true;
      _tick.start();
    }
    bool cancelled() const override { return _cancelled; }

   private:
    void _step() {
      const int total = static_cast<int>(_ids.size());
      if (_cancelled || _done == total) {
        _tick.stop();
        emit finished_all(_done);
        return;
      }
      if (_done == _core->batch_hold_after) {
        _tick.stop();
        return;
      }
      const std::string& id = _ids[static_cast<size_t>(_done)];
      std::optional<int> ms = 100;
      if (const auto it = _core->batch_delays.find(id); it != _core->batch_delays.end()) ms = it->second;
      ++_done;
      emit node_result(QString::fromStdString(id), ms ? QVariant(*ms) : QVariant());
      emit progress(_done, total);
    }
    std::shared_ptr<Core> _core;
    std::vector<std::string> _ids;
    QTimer _tick;
    int _done = 0;
    bool _cancelled = false;
  };
  void _wait_gate() {
    std::unique_lock<std::mutex> l(_gate_m);
    _gate_cv.wait(l, [this] { return !_held; });
  }
  std::atomic<bool> _running{false}, _dead{false};
  std::mutex _gate_m;
  std::condition_variable _gate_cv;
  bool _held = false;
};

}  // namespace orvane::test
