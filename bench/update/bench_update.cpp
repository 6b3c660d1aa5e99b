// BM_DownloadPackage: a 50 MB update package served over HTTPS on 127.0.0.1 (by a child process, so
// the server's copy of the package does not count), downloaded by DownloadThread into the update
// folder and verified: streamed to disk and hashed as it arrives. Counters: the process's peak
// resident memory before the first download and after the last (rss_before_mb, peak_rss_mb); the
// difference is what the download costs in memory. BM_InMemory50MB reads the same body into memory
// with the plain request, for comparison (it runs last because the peak only grows).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/http_client.h"
#include "subs/local_http_server.h"
#include "update/updater.h"

namespace {

constexpr std::size_t kSize = 50u << 20;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string package() {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// The server runs in a child process; the parent learns its port and the package's checksum.
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  std::string sha256;
  ServerProcess() {
    (void)orvane::test::test_ca_file();  // made before the fork, so both sides share it
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string body = package();
      const std::string sha =
          QCryptographicHash::hash(QByteArray::fromRawData(body.data(), static_cast<int>(body.size())),
                                   QCryptographicHash::Sha256)
              .toHex()
              .toStdString();
      orvane::test::LocalHttpServer server(true, [&](const orvane::test::SeenRequest&) {
        return orvane::test::Reply{200, {}, body};
      });
      const std::string line = std::to_string(server.port()) + " " + sha + "\n";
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
    port = std::stoi(line.substr(0, sp));
    sha256 = line.substr(sp + 1);
  }
  ~ServerProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/new.zip"; }
};

ServerProcess& server() {
  static ServerProcess s;
  return s;
}

void BM_DownloadPackage(benchmark::State& state) {
  ServerProcess& s = server();
  orvane::net::global_init();
  orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  const double before = peak_rss_mb();
  bool ok = true;
  for (auto _ : state) {
    orvane::updater::DownloadThread t(QString::fromStdString(s.url()), 0, QString::fromStdString(s.sha256));
    QObject::connect(
        &t, &orvane::updater::DownloadThread::failed, &t, [&](const QString&) { ok = false; }, Qt::DirectConnection);
    t.start();
    t.wait();
  }
  if (!ok) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["rss_before_mb"] = before;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  QFile::remove(QDir(orvane::updater::update_dir()).filePath(QStringLiteral("new.zip")));
}
BENCHMARK(BM_DownloadPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_InMemory50MB(benchmark::State& state) {
  ServerProcess& s = server();
  orvane::net::Request req;
  req.url = s.url();
  req.timeout_ms = 120000;
  req.max_body = kSize + 1;
  for (auto _ : state) benchmark::DoNotOptimize(orvane::net::perform(req)->body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_InMemory50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  (void)server();  // fork the server before any thread of ours exists
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
