// BM_SubscriptionRefresh/N: one subscription of N nodes (share links) refreshed end to end in the
// window: download from a local HTTPS server, parse, ingest, save, the node list and the
// subscription table rebuilt. Beside the median, the UI thread's longest single stretch without
// returning to its event loop during a refresh (ui_longest_ms), measured by a zero-interval timer
// that notes the gap between its runs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <memory>

#include "bench_app.h"
#include "net/http_client.h"
#include "nodes/subscription_generators.h"
#include "store/config_store.h"
#include "subs/local_http_server.h"
#include "ui/core_backend.h"
#include "ui/main_window.h"
#include "ui/subs/sub_refresh.h"
#include "ui/theme.h"

namespace {

using orvane::Json;

QApplication& app() { return orvane::bench::app("bench_subs_page", orvane::theme::qss(orvane::theme::LIGHT)); }

// A core that never runs; subscription downloads go directly.
class IdleBackend : public orvane::CoreBackend {
 public:
  bool running() const override { return false; }
  bool core_exited() const override { return false; }
  orvane::StartOutcome start(const orvane::ProfileSnapshot&) override { return {}; }
  void stop() noexcept override {}
  std::unique_ptr<orvane::CoreController> controller(int, const std::string&) override { return nullptr; }
  void system_proxy_off() noexcept override {}
  std::string core_version() override { return "sing-box bench"; }
  std::unique_ptr<orvane::SubFetchWorker> sub_fetch_worker(std::vector<orvane::SubTask> tasks,
                                                           orvane::ProfileSnapshot profile) override {
    return std::make_unique<orvane::SubFetchWorker>(std::move(tasks), nullptr, std::move(profile));
  }
};

void BM_SubscriptionRefresh(benchmark::State& state) {
  app();
  orvane::net::global_init();
  orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  const std::string body = orvane::bench::link_list(static_cast<int>(state.range(0)));
  orvane::test::LocalHttpServer server(true, [&body](const orvane::test::SeenRequest&) {
    orvane::test::Reply r;
    r.body = body;
    r.headers = {{"subscription-userinfo", "upload=1; download=2; total=1073741824"}};
    return r;
  });
  QTemporaryDir dir;
  Json p = orvane::default_profile();
  p["subscriptions"] = Json::array({Json{{"id", "sub000000001"},
                                         {"name", "机场"},
                                         {"url", server.url("/sub?token=bench")},
                                         {"nodes", Json::array()},
                                         {"updated_at", "从未"}}});
  const QString path = dir.filePath(QStringLiteral("profiles.json"));
  std::ofstream(path.toStdString(), std::ios::binary) << orvane::_profile_bytes(p);

  orvane::MainWindow::Options options;
  options.backend = std::make_shared<IdleBackend>();
  options.tray = false;
  options.profile_path = path;
  orvane::MainWindow window(options);
  window.show();
  window._goto(QStringLiteral("nodes"));
  QCoreApplication::processEvents();
  orvane::SubsController& subs = window.subs();

  double longest_ms = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    QElapsedTimer total, gap;
    double longest = 0;
    QTimer beat;
    beat.setInterval(0);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      longest = std::max(longest, static_cast<double>(gap.nsecsElapsed()) / 1e6);
      gap.restart();
    });
    total.start();
    gap.start();
    beat.start();
    subs._start_sub_refresh("sub000000001", true);
    while (subs.refreshing()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    state.SetIterationTime(static_cast<double>(total.nsecsElapsed()) / 1e9);
    beat.stop();
    longest_ms = std::max(longest_ms, longest);
    nodes = window.store().all_nodes().size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["ui_longest_ms"] = longest_ms;
}
BENCHMARK(BM_SubscriptionRefresh)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
