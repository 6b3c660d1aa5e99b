// A save killed at any moment leaves either the old or the new profile, never a mix or nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "store_helpers.h"

namespace orvane {
namespace {

using namespace std::chrono;
using test::DataFolderTest;
using test::file_bytes;

Json large_profile(int count, const std::string& tag) {
  Json profile = default_profile();
  for (int i = 0; i < count; ++i)
    profile["proxies"].push_back(Json{{"type", "vless"},
                                      {"name", tag + " 节点 " + std::to_string(i) + " 🚀"},
                                      {"server", "node" + std::to_string(i) + ".example.com"},
                                      {"port", 443},
                                      {"uuid", "b831381d-6324-4d53-ad4f-" + std::to_string(100000000000 + i)},
                                      {"tls", {{"enabled", true}, {"server_name", "例子.中国"}}},
                                      {"id", std::to_string(1000000000000 + i).substr(1)},
                                      {"latency", i % 300}});
  return profile;
}

// Its own data folder in memory when the system has one: a process killed by a signal loses
// nothing of the page cache, so what is tested here (the replacing rename) does not depend on the
// disk, and without the disk's sync waits a few hundred kills take seconds instead of a minute.
class KillTest : public DataFolderTest {
 protected:
  void SetUp() override {
    if (std::filesystem::is_directory("/dev/shm")) {
      const bool had_tmpdir = qEnvironmentVariableIsSet("TMPDIR");
      const QByteArray old_tmpdir = qgetenv("TMPDIR");
      qputenv("TMPDIR", "/dev/shm");
      shm = std::make_unique<test::TempDir>("kill");
      if (had_tmpdir)
        qputenv("TMPDIR", old_tmpdir);
      else
        qunsetenv("TMPDIR");
      test::set_env("APPDATA", shm->str());
      where = shm->path();
    } else {
      DataFolderTest::SetUp();
      where = tmp.path();
    }
  }
  std::filesystem::path profile() const { return where / "OrvaneProxy" / "profiles.json"; }
  std::unique_ptr<test::TempDir> shm;
  std::filesystem::path where;
};

TEST_F(KillTest, KilledWhileSavingLeavesOldOrNewProfile) {
  constexpr int kRounds = 300;
  const Json a = large_profile(2000, "甲");
  const Json b = large_profile(2100, "乙");
  const std::string bytes_a = json_file_bytes(a);
  const std::string bytes_b = json_file_bytes(b);
  std::filesystem::create_directories(profile().parent_path());
  Store store(QString::fromStdString(test::path_utf8(profile())));

  // The child saves A and B in turn, from its first moment. Serializing is done once up front:
  // it only builds text in memory, and leaving it out of the loop puts the kills where a file can
  // be damaged (writing, syncing, renaming) instead of into the serializer.
  const auto t0 = steady_clock::now();
  ASSERT_TRUE(store._save_bytes(bytes_b).ok());
  ASSERT_TRUE(store._save_bytes(bytes_a).ok());
  const auto one_save = duration_cast<microseconds>(steady_clock::now() - t0) / 2;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, 3 * one_save.count() + 200);

  int rounds_with_b = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) (void)store._save_bytes(i % 2 == 0 ? bytes_b : bytes_a);
    }
    std::this_thread::sleep_for(microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = file_bytes(profile());
    ASSERT_TRUE(now == bytes_a || now == bytes_b) << "round " << round << ": " << now.size() << " bytes";
    if (now == bytes_b) ++rounds_with_b;
  }
  // Saves did complete between the kills, so the rounds above tested something.
  EXPECT_GT(rounds_with_b, 0);
  std::printf("one save: %lld us; the new profile was in place after %d of %d kills\n",
              static_cast<long long>(one_save.count()), rounds_with_b, kRounds);
}

}  // namespace
}  // namespace orvane
