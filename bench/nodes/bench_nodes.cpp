// parse_subscription_text and extract_sub_info on generated subscriptions of 10 000 nodes in
// each of the four shapes. Run optimised (scripts/bench.sh); read the medians.
#include <benchmark/benchmark.h>

#include <string>

#include "nodes/sub_info.h"
#include "nodes/subscription_generators.h"
#include "nodes/subscription_text.h"

namespace {

constexpr int kNodes = 10000;

const std::string& input(int shape) {
  static const std::string texts[] = {orvane::bench::clash_yaml(kNodes), orvane::bench::base64_link_list(kNodes),
                                      orvane::bench::link_list(kNodes), orvane::bench::singbox_json(kNodes)};
  return texts[shape];
}
const char* const kShapeNames[] = {"clash_yaml", "base64_links", "plain_links", "singbox_json"};

void BM_parse_subscription_text(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(kShapeNames[state.range(0)]) + " " + std::to_string(text.size() / 1024) + " KiB");
  std::size_t nodes = 0;
  for (auto _ : state) {
    std::vector<orvane::Node> out = orvane::parse_subscription_text(text);
    nodes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_extract_sub_info(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  const orvane::Headers headers{{"subscription-userinfo", "upload=1; download=2; total=1099511627776; expire=0"}};
  for (auto _ : state) {
    orvane::SubInfo info = orvane::extract_sub_info(text, headers);
    benchmark::DoNotOptimize(info);
  }
}

BENCHMARK(BM_parse_subscription_text)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
BENCHMARK(BM_extract_sub_info)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);

}  // namespace
