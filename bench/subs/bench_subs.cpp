// BM_FetchSubscription/N: an N-node subscription (share links) served by a local HTTPS server,
// downloaded with fetch_subscription and parsed into nodes, end to end. Beside it, as the baseline
// of the same run, the download alone and the parse alone. The process's peak resident memory is
// reported as a counter (peak_rss_mb; it covers the whole process up to that point).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <string>

#include "net/http_client.h"
#include "nodes/subscription_generators.h"
#include "nodes/subscription_text.h"
#include "subs/local_http_server.h"
#include "subs/sub_download.h"

namespace {

using orvane::test::LocalHttpServer;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

struct Served {
  explicit Served(int count)
      : body(orvane::bench::link_list(count)), server(true, [this](const orvane::test::SeenRequest&) {
          orvane::test::Reply r;
          r.body = body;
          return r;
        }) {
    orvane::net::global_init();
    orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  }
  std::string body;
  LocalHttpServer server;
};

void BM_FetchSubscription(benchmark::State& state) {
  Served served(static_cast<int>(state.range(0)));
  const std::string url = served.server.url("/sub?token=bench");
  std::size_t nodes = 0;
  for (auto _ : state) {
    const orvane::FetchResult r = orvane::fetch_subscription(url);
    const orvane::ParsedNodes parsed = orvane::parse_subscription_nodes(r.text);
    nodes = parsed.nodes.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["body_kb"] = static_cast<double>(served.body.size()) / 1024.0;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_FetchSubscription)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchOnly(benchmark::State& state) {
  Served served(static_cast<int>(state.range(0)));
  const std::string url = served.server.url("/sub");
  for (auto _ : state) benchmark::DoNotOptimize(orvane::fetch_subscription(url).text.size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_FetchOnly)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseOnly(benchmark::State& state) {
  const std::string text = orvane::bench::link_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvane::parse_subscription_nodes(text).nodes.size());
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_ParseOnly)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
