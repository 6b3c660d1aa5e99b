// The profile store on a large profile: 10 000 nodes in ten subscriptions, about 3 MB on disk.
//   Load        read, parse and merge the file (Store::load)
//   Construct   a new Store: load plus the duplicate clean-up
//   SaveNoSync  serialize and write through the temporary file and rename, without the disk sync
//   SaveDurable Store::save as the program runs it, disk sync included
//   AllNodes    the list of all node records
//   FindNode    one look-up by id through the index (a random id of the 10 000)
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <random>

#include "platform/files.h"
#include "store/config_store.h"

namespace orvane {
namespace {

constexpr int kSubs = 10;
constexpr int kPerSub = 1000;

Json node(int i, const std::string& sub_id) {
  const std::string n = std::to_string(i);
  return Json{{"type", i % 3 == 0 ? "vmess" : (i % 3 == 1 ? "vless" : "trojan")},
              {"name", "🇭🇰 香港 " + n + " IPLC"},
              {"server", "hk" + n + ".node.example-provider.com"},
              {"port", 443 + i % 100},
              {"uuid", "b831381d-6324-4d53-ad4f-" + std::to_string(100000000000LL + i)},
              {"id", std::to_string(100000000000LL + i * 7919LL).substr(0, 12)},
              {"source_sub", sub_id},
              {"latency", i % 500}};
}

struct Fixture {
  QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/orvane 基准 XXXXXX")};
  QString path = dir.path() + QStringLiteral("/profiles.json");
  std::vector<std::string> ids;

  Fixture() {
    Json profile = default_profile();
    int i = 0;
    for (int s = 0; s < kSubs; ++s) {
      const std::string sub_id = "5ub" + std::to_string(100000000 + s);
      Json nodes = Json::array();
      for (int k = 0; k < kPerSub; ++k, ++i) {
        nodes.push_back(node(i, sub_id));
        ids.push_back(nodes.back()["id"]);
      }
      profile["subscriptions"].push_back(Json{{"id", sub_id},
                                              {"name", "订阅 " + std::to_string(s)},
                                              {"url", "https://example.com/sub"},
                                              {"ua", ""},
                                              {"nodes", std::move(nodes)},
                                              {"updated_at", "2024-05-01 12:30"},
                                              {"info", Json::array({"剩余：100 GB"})}});
    }
    if (!replace_file(path_from_qstring(path), json_file_bytes(profile)).ok()) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Load(benchmark::State& state) {
  Store store(fixture().path);
  for (auto _ : state) store.load();
  state.counters["bytes"] = static_cast<double>(QFileInfo(fixture().path).size());
  state.counters["nodes"] = static_cast<double>(store.all_nodes().size());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Construct(benchmark::State& state) {
  for (auto _ : state) {
    Store store(fixture().path);
    benchmark::DoNotOptimize(store.data());
  }
}
BENCHMARK(BM_Construct)->Unit(benchmark::kMillisecond);

void BM_SaveNoSync(benchmark::State& state) {
  Store store(fixture().path);
  const std::filesystem::path path = path_from_qstring(store.path());
  for (auto _ : state) benchmark::DoNotOptimize(replace_file(path, json_file_bytes(store.data()), {}, false).ok());
}
BENCHMARK(BM_SaveNoSync)->Unit(benchmark::kMillisecond);

void BM_SaveDurable(benchmark::State& state) {
  Store store(fixture().path);
  for (auto _ : state) benchmark::DoNotOptimize(store.save().ok());
}
BENCHMARK(BM_SaveDurable)->Unit(benchmark::kMillisecond);

void BM_AllNodes(benchmark::State& state) {
  Store store(fixture().path);
  for (auto _ : state) benchmark::DoNotOptimize(store.all_nodes());
}
BENCHMARK(BM_AllNodes)->Unit(benchmark::kMicrosecond);

void BM_FindNode(benchmark::State& state) {
  Store store(fixture().path);
  const auto& ids = fixture().ids;
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  (void)store.find_node(ids[0]);  // builds the index once
  for (auto _ : state) benchmark::DoNotOptimize(store.find_node(ids[pick(rng)]));
}
BENCHMARK(BM_FindNode)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace orvane
