// BM_InstallCore/20: the core manager's whole install of a 20 MB release archive over HTTPS on
// 127.0.0.1: the releases API, the download (streamed to disk and hashed as it arrives), the
// SHA-256 check, the unpacking (streamed), the version check of the unpacked core and the swap.
// The server and its archive live in a child process, so only the client's memory counts.
// Counters: the process's peak resident memory before the first install and after the last
// (rss_before_mb, peak_rss_mb); their difference is what an install costs in memory.
// BM_InstallCore/60 runs after it with a 60 MB archive: a streamed install leaves the peak where
// the 20 MB one put it. In the sanitizer build run it with ASAN_OPTIONS=quarantine_size_mb=0:
// thread_local_quarantine_size_kb=0, or the sanitizer's quarantine of freed blocks grows the peak
// with every byte that passed through.
#include <benchmark/benchmark.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coremgr/core_fixture.h"
#include "coremgr/core_installer.h"
#include "net/http_client.h"

namespace {

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Bytes that do not compress: the archive's size is about the sum of its files.
std::string noise(std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

struct ServerProcess {
  pid_t pid = -1;
  std::string base;
  std::uint64_t archive_bytes = 0;
  explicit ServerProcess(std::size_t wanted) {
    (void)orvane::test::test_ca_file();  // made before the fork, so both sides share it
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string platform = orvane::coremgr::this_platform().suffix();
      const std::string folder = "sing-box-1.13.2-" + platform + "/";
      const std::string core = orvane::test::packaged_standin("1.13.2");
      // A companion library (bytes that do not compress) fills the archive up to the size wanted.
      const auto archive = [&](std::size_t filler) {
        return orvane::test::make_archive(
            {{folder + orvane::test::core_exe_name(), core}, {folder + "libcronet.so", noise(filler)}}, false);
      };
      const std::size_t core_only = archive(0).size();
      orvane::test::ReleaseServer::Release release{"v1.13.2", {}};
      orvane::test::ReleaseServer::Asset asset;
      asset.name = "sing-box-1.13.2-" + platform + ".tar.gz";
      asset.bytes = archive(wanted > core_only ? wanted - core_only : 0);
      asset.digest = "sha256:" + orvane::test::sha256_hex(asset.bytes);
      release.assets.push_back(asset);
      orvane::test::ReleaseServer server;
      server.set({release});
      const std::string line = server.base() + " " + std::to_string(asset.bytes.size()) + "\n";
      if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const auto sp = line.find(' ');
    if (sp == std::string::npos) return;
    base = line.substr(0, sp);
    archive_bytes = std::stoull(line.substr(sp + 1));
  }
  ~ServerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The servers of a 20 MB and a 60 MB archive.
ServerProcess& server(int mb) {
  static ServerProcess s20(20u << 20), s60(60u << 20);
  return mb == 60 ? s60 : s20;
}

void BM_InstallCore(benchmark::State& state) {
  ServerProcess& s = server(static_cast<int>(state.range(0)));
  orvane::net::global_init();
  orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  orvane::test::TempDir program("bench-core");
  orvane::coremgr::CoreContext ctx;
  ctx.program_dir = program.path();
  ctx.settings = orvane::Json{{"core_release_api", s.base}};
  const double before = peak_rss_mb();
  bool ok = !s.base.empty();
  for (auto _ : state) {
    const auto installed = orvane::coremgr::install_newest(ctx);
    if (!installed) {
      ok = false;
      state.SkipWithError(installed.error().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove_all(program.path() / "core");
    state.ResumeTiming();
  }
  if (!ok) return;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive_bytes));
  state.counters["archive_mb"] = static_cast<double>(s.archive_bytes) / 1048576.0;
  state.counters["rss_before_mb"] = before;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
// 20 MB first; the 60 MB run after it shows whether the peak grows with the archive's size.
BENCHMARK(BM_InstallCore)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  (void)server(20);  // fork the servers before any thread of ours exists
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
