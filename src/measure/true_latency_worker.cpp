#include "measure/true_latency_worker.h"

#include <QMetaType>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/clash_api.h"

namespace orvane {

const char* const TRUE_LATENCY_TARGETS[2] = {"https://www.gstatic.com/generate_204",
                                             "https://cp.cloudflare.com/generate_204"};

TrueLatencyWorker::TrueLatencyWorker(Engine& engine, Store& store, QObject* parent,
                                     std::shared_ptr<const void> keep_alive)
    : QThread(parent),
      _engine(engine),
      _store(store),
      _profile(store.snapshot()),
      _targets{TRUE_LATENCY_TARGETS[0], TRUE_LATENCY_TARGETS[1]},
      _keep_alive(std::move(keep_alive)) {
  setObjectName(QStringLiteral("TrueLatencyWorker"));
}

TrueLatencyWorker::~TrueLatencyWorker() {
  cancel();
  wait(STOP_WAIT_MS);
}

std::optional<int> _best_delay(const std::function<std::optional<int>(const std::string& url)>& ask,
                               const std::vector<std::string>& targets, int tries, const std::atomic<bool>& cancel) {
  std::optional<int> best;
  for (const auto& target : targets) {
    for (int i = 0; i < tries; ++i) {
      if (cancel.load()) break;
      const auto d = ask(target);
      if (d && *d >= 0 && (!best || *d < *best)) best = d;
    }
    if (best) break;
  }
  return best;
}

void TrueLatencyWorker::run() {
  if (_profile.nodes.empty()) {
    emit finished_all(0);
    return;
  }
  // A running core (the user's, or one that another start is bringing up) is used as it is; only
  // a core this run launched is stopped at the end.
  StartResult started;
  try {
    started = _engine.start(_profile, /*manage_proxy=*/false, &_cancel);
  } catch (const std::exception& e) {
    started.ok = false;
    started.message = e.what();
  }
  if (started.launched) _store.post([started](Store& store) { apply_start_result(store, started); });
  if (!started.ok) {
    // However the start failed, the run ends here with nothing measured; the user learns why
    // unless they cancelled it.
    if (!_cancel.load()) emit start_failed(QString::fromStdString(started.message));
    emit finished_all(0);
    return;
  }
  const bool launched = started.launched;
  const ClashAPI api(started.api_port, started.secret);

  // Only what the core has is measured: a core that was already running knows the nodes of the
  // profile it started with, and every start leaves out the nodes it could not use. The others
  // keep their figures.
  std::vector<const Json*> nodes;
  {
    const Json listed = api.proxies();
    if (listed.empty() && !_cancel.load()) {
      emit start_failed(QStringLiteral("核心没有应答，测速未能进行"));
      if (launched) _engine.stop_silent_run(started.run);
      emit finished_all(0);
      return;
    }
    for (const Json& node : _profile.nodes) {
      const std::string id = node.is_object() && node.contains("id") && node["id"].is_string()
                                 ? node["id"].get<std::string>()
                                 : std::string();
      if (!id.empty() && listed.contains("p-" + id)) nodes.push_back(&node);
    }
  }
  // The core is still there to answer: the running core (the user's one too) may have been ended
  // or died while the run measured through it.
  const auto core_alive = [&] { return _engine.running() && !api.proxies().empty(); };

  // The pool: four threads take nodes in list order; results come back in completion order.
  struct Outcome {
    std::string id;
    std::optional<int> delay;
    bool failed = false;
    bool core_gone = false;  // no figure because the core had gone: nothing was measured
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Outcome> finished;
  std::size_t next = 0;
  int active = 0;
  const int total = static_cast<int>(nodes.size());
  std::vector<std::thread> pool;
  for (int t = 0; t < POOL && t < total; ++t) {
    ++active;
    pool.emplace_back([&] {
      for (;;) {
        std::size_t index;
        {
          std::lock_guard lock(mutex);
          if (_cancel.load() || next >= nodes.size()) {
            --active;
            changed.notify_all();
            return;
          }
          index = next++;
        }
        Outcome outcome;
        try {
          outcome.id = (*nodes[index])["id"].get<std::string>();
          const std::string tag = "p-" + outcome.id;
          outcome.delay = _best_delay([&](const std::string& url) { return api.delay(tag, url, TIMEOUT_MS, &_cancel); },
                                      _targets, TRIES, _cancel);
          if (!outcome.delay && !_cancel.load()) outcome.core_gone = !core_alive();
        } catch (...) {
          outcome.failed = true;
        }
        {
          std::lock_guard lock(mutex);
          finished.push_back(std::move(outcome));
        }
        changed.notify_all();
      }
    });
  }

  int done = 0;
  bool core_gone = false;
  for (;;) {
    Outcome outcome;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !finished.empty() || active == 0; });
      if (finished.empty()) break;  // every node is done
      outcome = std::move(finished.front());
      finished.pop_front();
      if (_cancel.load() || outcome.core_gone) {
        next = nodes.size();  // nothing new starts; this result and later ones are not reported
        if (outcome.core_gone) core_gone = true;
        break;
      }
    }
    if (outcome.failed) continue;
    emit node_result(QString::fromStdString(outcome.id), outcome.delay ? QVariant(*outcome.delay) : QVariant());
    ++done;
    emit progress(done, total);
  }
  if (core_gone) _cancel.store(true);  // the requests still in flight end at once
  for (auto& t : pool) t.join();       // measurements already started end first
  if (core_gone)
    emit start_failed(QStringLiteral("核心已退出，测速中止（已测 %1 个节点，其余节点保留原有结果）").arg(done));

  // The core this run started is stopped without touching the system proxy: the run never set it,
  // and switching it off would drop a proxy of the user's own.
  if (launched) _engine.stop_silent_run(started.run);
  emit finished_all(done);
}

}  // namespace orvane
