// The logs page's costs on the UI thread: opening it on a day file of 100 000 lines (time until the
// newest lines show, time until the view is full) and a burst of 10 000 entries from a worker
// thread while it is open. Beside each, the longest stretch the UI thread spent without coming
// back to its event loop, seen by a 1 ms timer.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <thread>

#include "ui/bench_app.h"
#include "common/paths.h"
#include "log/app_logger.h"
#include "store/config_store.h"
#include "ui/log_bridge.h"
#include "ui/pages/logs_page.h"

namespace {

namespace alog = orvane::app_logger;

QApplication& app() { return orvane::bench::app("bench_logs"); }

// The UI thread's own processor time in ns (0 where the clock is missing).
qint64 thread_cpu_ns() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#else
  return 0;
#endif
}

// The longest gap between two ticks of a 1 ms timer: how long the UI thread was away at most, in
// wall time (which on a loaded machine includes the time the thread waited for a processor) and in
// the thread's own processor time (the work it did in one go).
class StretchProbe {
 public:
  StretchProbe() {
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(1);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      const qint64 now = _clock.nsecsElapsed();
      const qint64 cpu = thread_cpu_ns();
      _longest = std::max(_longest, now - _last);
      _longest_cpu = std::max(_longest_cpu, cpu - _last_cpu);
      _last = now;
      _last_cpu = cpu;
    });
  }
  void start() {
    _clock.start();
    _last = 0;
    _last_cpu = thread_cpu_ns();
    _longest = 0;
    _longest_cpu = 0;
    _timer.start();
  }
  double longest_ms() {
    _timer.stop();
    return static_cast<double>(_longest) / 1e6;
  }
  double longest_cpu_ms() const { return static_cast<double>(_longest_cpu) / 1e6; }

 private:
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _last = 0, _last_cpu = 0;
  qint64 _longest = 0, _longest_cpu = 0;
};

// Processes events until `done` holds.
template <class F>
void spin(F done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void write_day_file(int lines) {
  QDir(alog::logs_dir()).removeRecursively();
  QFile f(alog::app_log_path());
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  const QByteArray stamp =
      "[" + QLocale::c().toString(QDate::currentDate(), QStringLiteral("yyyy-MM-dd")).toUtf8() + " 07:00:00] ";
  QByteArray chunk;
  for (int i = 0; i < lines; ++i) {
    chunk += stamp + (i % 10 == 0 ? "[WARN] " : "[INFO] ") + "outbound/vless[p-5a5a5a5a5a5a]: connection " +
             QByteArray::number(i) + " to www.example.com:443 established\r\n";
    if (chunk.size() > (1 << 20)) {
      f.write(chunk);
      chunk.clear();
    }
  }
  f.write(chunk);
}

orvane::Store& store() {
  static orvane::Store* s = new orvane::Store(orvane::app_dir() + QStringLiteral("/bench-profile.json"));
  return *s;
}

void BM_LogViewOpen(benchmark::State& state) {
  app();
  write_day_file(static_cast<int>(state.range(0)));
  std::vector<double> first, full, stretch, stretch_cpu;
  for (auto _ : state) {
    auto* page = new orvane::LogsPage(store());
    page->resize(900, 600);
    page->show();
    QCoreApplication::processEvents();
    bool shown = false, filled = false;
    QObject::connect(page, &orvane::LogsPage::first_lines, [&] { shown = true; });
    QObject::connect(page, &orvane::LogsPage::reloaded, [&] { filled = true; });
    StretchProbe probe;
    QElapsedTimer t;
    probe.start();
    t.start();
    page->_reload_logs();
    spin([&] { return shown; });
    first.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    spin([&] { return filled; });
    full.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    stretch.push_back(probe.longest_ms());
    stretch_cpu.push_back(probe.longest_cpu_ms());
    state.SetIterationTime(first.back() / 1e3);
    delete page;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["first_lines_ms"] = median(first);
  state.counters["full_view_ms"] = median(full);
  state.counters["longest_ui_stretch_ms"] = median(stretch);
  state.counters["longest_ui_stretch_cpu_ms"] = median(stretch_cpu);
}
BENCHMARK(BM_LogViewOpen)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LogBurst(benchmark::State& state) {
  app();
  QDir(alog::logs_dir()).removeRecursively();
  const int n = static_cast<int>(state.range(0));
  auto* page = new orvane::LogsPage(store());
  page->resize(900, 600);
  page->show();
  auto* bridge = new orvane::LogBridge;
  QObject::connect(bridge, &orvane::LogBridge::sig, page, &orvane::LogsPage::_log_line);
  alog::add_listener(bridge, bridge->pusher());
  page->_reload_logs();
  spin([&] { return !page->busy(); });
  std::vector<double> stretch, stretch_cpu, total;
  int round = 0;
  for (auto _ : state) {
    const QString last = QStringLiteral("burst %1 %2").arg(round++).arg(n - 1);
    StretchProbe probe;
    QElapsedTimer t;
    probe.start();
    t.start();
    std::thread writer([n, r = round - 1] {
      for (int i = 0; i < n; ++i) alog::info(QStringLiteral("burst %1 %2").arg(r).arg(i));
    });
    spin([&] { return !page->busy() && page->last_line().endsWith(last); });
    writer.join();
    total.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    stretch.push_back(probe.longest_ms());
    stretch_cpu.push_back(probe.longest_cpu_ms());
    state.SetIterationTime(total.back() / 1e3);
  }
  alog::remove_listener(bridge);
  delete bridge;
  delete page;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["shown_ms"] = median(total);
  state.counters["longest_ui_stretch_ms"] = median(stretch);
  state.counters["longest_ui_stretch_cpu_ms"] = median(stretch_cpu);
}
BENCHMARK(BM_LogBurst)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
