// The window's costs: construction to first paint with an empty profile and with 10 000 nodes
// (also the resident memory then), and the UI thread's share of the one-second poll.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "bench_app.h"
#include "store/config_store.h"
#include "ui/core_backend.h"
#include "ui/main_window.h"
#include "ui/pages/dashboard_page.h"
#include "ui/widgets/traffic_chart.h"

#include <QLabel>

namespace {

using orvane::Json;

QApplication& app() { return orvane::bench::app("bench_window"); }

// A core that is always up and answers at once, so the poll measures only the window's work.
class InstantBackend : public orvane::CoreBackend {
 public:
  struct Client : orvane::CoreController {
    std::int64_t n = 0;
    Json proxies() override { return Json{{"select", {{"now", "p-000000000001"}}}}; }
    bool select(const std::string&) override { return true; }
    std::optional<int> delay(const std::string&) override { return 30; }
    std::pair<std::int64_t, std::int64_t> totals() override {
      n += 123456;
      return {n, n / 3};
    }
  };
  bool running() const override { return _running.load(); }
  bool core_exited() const override { return false; }
  orvane::StartOutcome start(const orvane::ProfileSnapshot&) override {
    _running = true;
    orvane::StartOutcome o;
    o.ok = true;
    o.api_port = 1;
    return o;
  }
  void stop() noexcept override { _running = false; }
  std::unique_ptr<orvane::CoreController> controller(int, const std::string&) override {
    return std::make_unique<Client>();
  }
  void system_proxy_off() noexcept override {}
  std::string core_version() override { return "sing-box bench"; }

 private:
  std::atomic<bool> _running{false};
};

QString profile_with(int nodes, const QTemporaryDir& dir) {
  Json p = orvane::default_profile();
  p["proxies"] = Json::array();
  for (int i = 0; i < nodes; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "%012x", i + 1);
    p["proxies"].push_back(Json{{"id", id},
                                {"name", "节点 " + std::to_string(i)},
                                {"type", "vless"},
                                {"server", "s" + std::to_string(i) + ".example"},
                                {"port", 443},
                                {"uuid", "00000000-0000-0000-0000-000000000000"}});
  }
  const QString path = dir.filePath(QStringLiteral("profiles.json"));
  std::ofstream(path.toStdString(), std::ios::binary) << orvane::_profile_bytes(p);
  return path;
}

using orvane::bench::rss_kb;

// Paint of the window's root widget, seen by an event filter.
struct FirstPaint : QObject {
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

bool s_first_window = true;

void BM_WindowFirstPaint(benchmark::State& state) {
  app();
  QTemporaryDir dir;
  const QString path = profile_with(static_cast<int>(state.range(0)), dir);
  long rss = 0;
  double first_ms = -1;  // the process's first window: fonts, styles and artwork loaded cold
  for (auto _ : state) {
    orvane::MainWindow::Options o;
    o.backend = std::make_shared<InstantBackend>();
    o.tray = false;
    o.profile_path = path;
    FirstPaint probe;
    QElapsedTimer t;
    t.start();
    auto w = std::make_unique<orvane::MainWindow>(o);
    w->centralWidget()->installEventFilter(&probe);
    w->show();
    while (!probe.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    if (first_ms < 0) first_ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    // Idle: whatever the window queued after its first paint has run.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    rss = rss_kb();
    w.reset();
    QCoreApplication::processEvents();
  }
  state.counters["rss_MB"] = static_cast<double>(rss) / 1024.0;
  if (s_first_window) state.counters["cold_first_ms"] = first_ms;
  s_first_window = false;
}
BENCHMARK(BM_WindowFirstPaint)->Arg(0)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The UI thread's work of one poll tick: the tick itself, applying its answer and the repaint of
// the dashboard it causes.
void BM_PollUiThread(benchmark::State& state) {
  app();
  QTemporaryDir dir;
  orvane::MainWindow::Options o;
  o.backend = std::make_shared<InstantBackend>();
  o.tray = false;
  o.profile_path = profile_with(1000, dir);
  orvane::MainWindow w(o);
  w.show();
  auto& control = w.control();
  control.toggle_engine();
  {
    QElapsedTimer waited;
    waited.start();
    while (!control.connected()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (waited.elapsed() > 10000) {
        state.SkipWithError("the window did not connect");
        return;
      }
    }
  }
  bool applied = false;
  QObject::connect(&control, &orvane::ConnectionController::speeds, [&] { applied = true; });
  // The histogram of the UI thread's time per tick, and of its three parts.
  std::vector<qint64> samples, ticks, applies, paints;
  for (auto _ : state) {
    applied = false;
    QElapsedTimer t;
    t.start();
    control._poll();
    const qint64 tick_ns = t.nsecsElapsed();
    // Wait for the answer off the clock, then time the pass of the event loop that applies it.
    qint64 apply_ns = 0;
    QElapsedTimer waited;
    waited.start();
    while (!applied) {
      if (waited.elapsed() > 10000) {
        state.SkipWithError("no answer to the poll");
        return;
      }
      t.restart();
      QCoreApplication::processEvents();
      if (applied) apply_ns = t.nsecsElapsed();
    }
    // The repaint the new figures cause (the cards and the chart that changed), as the event loop
    // does it: the window's pending update request.
    t.restart();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
    QCoreApplication::processEvents();
    const qint64 paint_ns = t.nsecsElapsed();
    const qint64 ui_ns = tick_ns + apply_ns + paint_ns;
    samples.push_back(ui_ns);
    ticks.push_back(tick_ns);
    applies.push_back(apply_ns);
    paints.push_back(paint_ns);
    state.SetIterationTime(static_cast<double>(ui_ns) / 1e9);
  }
  const auto at = [](std::vector<qint64>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]) / 1e3;
  };
  state.counters["p50_us"] = at(samples, 0.5);
  state.counters["p90_us"] = at(samples, 0.9);
  state.counters["p99_us"] = at(samples, 0.99);
  state.counters["max_us"] = at(samples, 1.0);
  state.counters["tick_p50_us"] = at(ticks, 0.5);
  state.counters["apply_p50_us"] = at(applies, 0.5);
  state.counters["paint_p50_us"] = at(paints, 0.5);
  // Of that paint, the traffic chart's share: its own repaint, with what lies beneath it.
  std::vector<qint64> chart;
  for (int i = 0; i < 30; ++i) {
    QElapsedTimer t;
    t.start();
    w.dashboard()->chart()->repaint();
    chart.push_back(t.nsecsElapsed());
  }
  state.counters["chart_p50_us"] = at(chart, 0.5);
  std::vector<qint64> label;
  for (int i = 0; i < 30; ++i) {
    QElapsedTimer t;
    t.start();
    w.dashboard()->card_down()->repaint();
    label.push_back(t.nsecsElapsed());
  }
  state.counters["label_p50_us"] = at(label, 0.5);
  std::vector<qint64> whole;
  for (int i = 0; i < 30; ++i) {
    QElapsedTimer t;
    t.start();
    w.dashboard()->repaint();
    whole.push_back(t.nsecsElapsed());
  }
  state.counters["page_p50_us"] = at(whole, 0.5);
}
// The dashboard card's shadow image, made once per card size (at the first paint and on a resize).
void BM_CardShadowImage(benchmark::State& state) {
  app();
  for (auto _ : state) benchmark::DoNotOptimize(orvane::card_shadow_image(QSize(848, 217)));
}
BENCHMARK(BM_CardShadowImage)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PollUiThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
