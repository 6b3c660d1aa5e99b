// build_config and write_config for large profiles (10 000 nodes of every type, every rule-set
// file present). Reports the time per call; run with --benchmark_repetitions for medians.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/core_config.h"

namespace {

using json = nlohmann::ordered_json;

json make_nodes(int count) {
  static const char* const templates[] = {
      R"({"type":"shadowsocks","server":"ss.example.net","port":8388,"method":"aes-256-gcm","password":"password-1234"})",
      R"({"type":"vmess","server":"vm.example.net","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,
          "tls":true,"sni":"","transport":"ws","path":"/ray","host_header":"cdn.example.net"})",
      R"({"type":"vless","server":"vl.example.net","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
          "flow":"xtls-rprx-vision","reality":true,"reality_pbk":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
          "reality_sid":"0123abcd","sni":"www.example.com","transport":"tcp"})",
      R"({"type":"trojan","server":"tj.example.net","port":443,"password":"password-1234","tls":true,"sni":"tj.example.net",
          "transport":"grpc","path":"svc"})",
      R"({"type":"hysteria2","server":"hy.example.net","port":443,"password":"password-1234","sni":"","insecure":false,
          "up_mbps":50,"down_mbps":200,"obfs_password":"obfs"})",
      R"({"type":"tuic","server":"tu.example.net","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"pw"})",
      R"({"type":"wireguard","server":"162.159.192.1","port":2408,"private_key":"cHJpdmF0ZS1rZXk=","reality_pbk":"cHViLWtleQ==",
          "sni":"172.16.0.2/32","wg_allowed":["0.0.0.0/0","::/0"]})",
      R"({"type":"socks","server":"127.0.0.1","port":1080,"username":"user","password":"pass"})",
  };
  json nodes = json::array();
  std::mt19937 rng(42);
  for (int i = 0; i < count; ++i) {
    json node = json::parse(templates[i % (sizeof templates / sizeof *templates)]);
    char id[16];
    std::snprintf(id, sizeof id, "%012x", static_cast<unsigned>(rng()) ^ static_cast<unsigned>(i));
    node["id"] = id;
    node["name"] = "节点 " + std::to_string(i);
    node["latency"] = 100 + i % 300;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

struct Fixture {
  std::filesystem::path root;
  json nodes;
  json settings = json::parse(R"({"mixed_port":2080,"api_port":9090,"tun_mode":false,"rule_mode":"lan"})");
  orvane::ConfigOptions options;

  explicit Fixture(int count) : nodes(make_nodes(count)) {
    root = std::filesystem::temp_directory_path() / ("orvane-bench-engine-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root / "assets" / "rules");
    for (const char* tag :
         {"geosite-category-ads-all", "geosite-cn", "geoip-cn", "geosite-netflix", "geosite-youtube", "geosite-disney"})
      std::ofstream(root / "assets" / "rules" / (std::string(tag) + ".srs")).put('\0');
    options.resource_dir = root;
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// The build alone: the configuration is freed outside the timed part.
void BM_BuildConfig(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json config = orvane::build_config(f.nodes, f.settings, json("0000000000ff"), f.options);
    benchmark::DoNotOptimize(config);
    state.PauseTiming();
    config = json();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildConfig)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// Build and free, as a caller that drops the configuration after use pays it.
void BM_BuildAndFreeConfig(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json config = orvane::build_config(f.nodes, f.settings, json("0000000000ff"), f.options);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_BuildAndFreeConfig)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteConfig(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto written = orvane::write_config(f.nodes, f.settings, json("0000000000ff"), f.root, f.options);
    bytes = std::filesystem::file_size(written.path);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteConfig)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
