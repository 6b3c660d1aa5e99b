// The core supervisor and the through-core latency test with the stand-in core on loopback.
//  BM_Connect/N        Engine::start to success with N socks nodes, minus the stand-in's own start-up
//                      (measured in the same run: launch to both ports answering)
//  BM_TrueLatency/100  100 nodes whose delay tests each take about 100 ms, four at a time
//  BM_PruneOneBad/10000 one node the core rejects among 10 000: time, and core_checks as a counter
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "engine/engine.h"
#include "measure/true_latency_worker.h"
#include "platform/child_process.h"
#include "platform/ports.h"
#include "standin/standin_harness.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

struct Setup {
  test::TempDir res{"bench-res"};
  test::TempDir data{"bench-data"};
  Setup() {
    std::filesystem::create_directories(res.path() / "core");
    std::filesystem::copy_file(test::standin_exe(), res.path() / "core" / "sing-box",
                               std::filesystem::copy_options::overwrite_existing);
  }
  Engine::Paths paths() const {
    Engine::Paths p;
    p.data_dir = data.path();
    p.resource_dir = res.path();
    p.core_log = data.path() / "core.log";
    p.set_proxy = [](bool, int) { return Status::success(); };  // benchmarks leave the desktop alone
    return p;
  }
};

Json settings() {
  Json rules = Json::object();
  for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) rules[k] = false;
  return Json{{"mixed_port", _free_tcp_port()}, {"api_port", _free_tcp_port()}, {"rules", rules}};
}

std::vector<Json> socks_nodes(int n, int port) {
  std::vector<Json> nodes;
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%012x", i);
    nodes.push_back(Json{{"id", id},
                         {"name", "节点 " + std::to_string(i)},
                         {"type", "socks"},
                         {"server", "127.0.0.1"},
                         {"port", port},
                         {"username", "u"},
                         {"password", "p"}});
  }
  return nodes;
}

// Launch of the stand-in with an N-node configuration until both of its ports answer (median of 5).
double standin_startup_ms(const Setup& s, const std::vector<Json>& nodes) {
  std::vector<double> samples;
  for (int k = 0; k < 5; ++k) {
    const Json st = settings();
    const auto written = write_config(std::span<const Json>(nodes), st, nullptr, s.data.path() / "sample",
                                      ConfigOptions{s.res.path(), "x"});
    const int mixed = st["mixed_port"], api = st["api_port"];
    const auto begin = Clock::now();
    auto child = ChildProcess::start(
        {{test::path_utf8(s.res.path() / "core" / "sing-box"), "run", "-c", test::path_utf8(written.path)},
         ChildOutput::discard});
    if (!child) return 0;
    while (!(_port_open("127.0.0.1", mixed, 0.05) && _port_open("127.0.0.1", api, 0.05)) &&
           Clock::now() - begin < std::chrono::seconds(10)) {
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_Connect(benchmark::State& state) {
  Setup s;
  std::filesystem::create_directories(s.data.path() / "sample");
  const auto nodes = socks_nodes(static_cast<int>(state.range(0)), 1080);
  const double standin_ms = standin_startup_ms(s, nodes);
  Engine engine(s.paths(), [](const std::string&) {});
  for (auto _ : state) {
    ProfileSnapshot profile;
    profile.nodes = nodes;
    profile.settings = settings();
    const auto begin = Clock::now();
    const auto r = engine.start(profile, true);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!r.ok) {
      state.SkipWithError(r.message.c_str());
      break;
    }
    state.SetIterationTime(std::max(0.0, ms - standin_ms) / 1000.0);
    engine.stop();
  }
  state.counters["standin_startup_ms"] = standin_ms;
}
BENCHMARK(BM_Connect)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TrueLatency(benchmark::State& state) {
  Setup s;
  test::HttpsServer check;
  test::SocksServer socks("u", "p");
  setenv("STANDIN_HOST_MAP", ("www.gstatic.com:443=127.0.0.1:" + std::to_string(check.port())).c_str(), 1);
  setenv("STANDIN_CA_FILE", test::path_utf8(test::standin_fixture("test-server.pem")).c_str(), 1);
  setenv("STANDIN_DELAY_EXTRA_MS", "100", 1);
  Engine engine(s.paths(), [](const std::string&) {});
  Store store(QString::fromStdString(test::path_utf8(s.data.path() / "profiles.json")));
  store.settings() = settings();
  for (const auto& n : socks_nodes(static_cast<int>(state.range(0)), socks.port()))
    store.data()["proxies"].push_back(n);
  int measured = 0;
  for (auto _ : state) {
    TrueLatencyWorker worker(engine, store);
    QObject::connect(
        &worker, &TrueLatencyWorker::node_result, &worker,
        [&](const QString&, const QVariant& d) { measured += d.isValid(); }, Qt::DirectConnection);
    worker.start();
    worker.wait();
  }
  state.counters["measured"] = benchmark::Counter(measured, benchmark::Counter::kAvgIterations);
  unsetenv("STANDIN_DELAY_EXTRA_MS");
}
BENCHMARK(BM_TrueLatency)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PruneOneBad(benchmark::State& state) {
  Setup s;
  Engine engine(s.paths(), [](const std::string&) {});
  auto nodes = socks_nodes(static_cast<int>(state.range(0)), 1080);
  nodes[nodes.size() / 3] = Json{{"id", "bad"},           {"name", "bad"}, {"type", "shadowsocks"},
                                 {"server", "127.0.0.1"}, {"port", 8388},  {"method", "aes-128-cfbx"},
                                 {"password", "x"}};
  int checks = 0;
  for (auto _ : state) {
    const auto pruned = engine.prune_invalid_nodes(nodes, settings(), nullptr);
    if (!pruned) {
      state.SkipWithError(pruned.error().c_str());
      break;
    }
    checks = pruned->core_checks;
  }
  state.counters["core_checks"] = checks;
}
BENCHMARK(BM_PruneOneBad)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
