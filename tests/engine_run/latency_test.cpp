// Latency: the TCP round trip (a refused connection is a sample) and the through-core batch test
// (best of tries, cancel, the silent core that never touches the system proxy).
#include <gtest/gtest.h>

#include <QTcpServer>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/clash_api.h"
#include "engine_fixture.h"
#include "measure/latency.h"
#include "measure/true_latency_worker.h"
#include "platform/ports.h"
#include "subs/local_http_server.h"
#include "support/desktop_settings.h"
#include "support/test_env.h"

namespace orvane::test {
namespace {

// A node that cannot be measured is not an error: the outer result still holds, and only the
// optional inside it is empty. The table therefore asserts the outer result for each case and
// compares has_value() with the expected outcome.
TEST(TcpLatency, ListeningAndRefusingPortsBothGiveASample) {
  QTcpServer open;
  ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
  const int closed = _free_tcp_port();
  struct Case {
    Json node;
    bool sample;
  };
  const Case cases[] = {
      {Json{{"server", "127.0.0.1"}, {"port", open.serverPort()}}, true},
      {Json{{"server", "127.0.0.1"}, {"port", std::to_string(closed)}}, true},  // reset: still a round trip
      {Json{{"server", "localhost"}, {"port", open.serverPort()}}, true},
      {Json{{"server", ""}, {"port", 80}}, false},
      {Json{{"server", "127.0.0.1"}, {"port", 0}}, false},
      {Json{{"server", "127.0.0.1"}, {"port", "abc"}}, false},
      {Json{{"server", "proxy.corp.example"}, {"port", 443}}, false},  // does not resolve
  };
  for (const Case& c : cases) {
    const auto r = measure::measure_node(c.node);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.sample) << c.node.dump();
    // Two dereferences: the first reaches the optional, the second the figure itself. All the
    // cases that give a sample stay on loopback, so 1000 is a generous ceiling.
    if (*r) {
      EXPECT_LT(**r, 1000) << c.node.dump();
    }
  }
}

TEST(TcpLatency, IPv6IsMeasuredOverIPv6) {
  QTcpServer open;
  // Listening on ::1 doubles as the probe for IPv6 support, so a machine without it skips the test
  // instead of failing it.
  if (!open.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback";
  const auto ip = measure::_resolve_ip("::1");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->family, af_inet6());
  const auto r = measure::measure_node(Json{{"server", "::1"}, {"port", open.serverPort()}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_value());
}

TEST(TrueLatency, BestOfTriesTable) {
  struct Case {
    const char* what;
    // The scripted reply to each question; nullopt stands for no answer. A script must hold at
    // least as many entries as the function asks, because the callback takes front() from the
    // deque without checking for an empty one.
    std::vector<std::optional<int>> answers;  // in the order asked
    std::optional<int> best;
    std::size_t asked;
  };
  const Case cases[] = {
      {"both tries of the first target count", {120, 95}, 95, 2},
      {"the second target only when the first gave nothing", {std::nullopt, std::nullopt, 300, 280}, 280, 4},
      {"one try of the first target is enough", {std::nullopt, 150}, 150, 2},
      {"nothing after four questions", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, 4},
      {"negative values are no answer", {-1, std::nullopt, 40, 50}, 40, 4},
      {"zero is a value", {0, 10}, 0, 2},
  };
  const std::vector<std::string> targets{"https://a/generate_204", "https://b/generate_204"};
  for (const Case& c : cases) {
    std::deque<std::optional<int>> left(c.answers.begin(), c.answers.end());
    std::vector<std::string> asked;
    const std::atomic<bool> cancel{false};
    // Two tries per target. With {nullopt, nullopt, 300, 280} the first target yields nothing, so
    // the second is asked twice and the lower figure, 280, wins after four questions. With {120,
    // 95} the first target already gave an answer, so the second is not asked.
    const auto best = _best_delay(
        [&](const std::string& url) {
          asked.push_back(url);
          auto v = left.front();
          left.pop_front();
          return v;
        },
        targets, 2, cancel);
    EXPECT_EQ(best, c.best) << c.what;
    EXPECT_EQ(asked.size(), c.asked) << c.what;
    // With two tries per target, index 2 is the first question that may go to the second target.
    if (asked.size() > 2) {
      EXPECT_EQ(asked[2], targets[1]) << c.what;
    }
  }
}

// Polls `done` until it holds or `ms` pass.
bool wait_until(const std::function<bool()>& done, int ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so it is evaluated at least once even when `ms`
  // is 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Adds what a through-core measurement needs to the engine fixture: a local TLS server in place of
// the connectivity check's host, a SOCKS proxy for the nodes and a profile store. Tests fill the
// store, build a worker on the engine and the store, and pass it to run(), which returns after the
// worker's thread has ended.
class TrueLatencyRun : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    set_env("STANDIN_HOST_MAP", "www.gstatic.com:443=127.0.0.1:" + std::to_string(check_.port()));
    set_env("STANDIN_CA_FILE", test_ca_file());
    store_ = std::make_unique<Store>(QString::fromStdString(path_utf8(data_.path() / "profiles.json")));
    store_->settings() = test_settings();
  }
  void TearDown() override {
    unset_env("STANDIN_HOST_MAP");
    unset_env("STANDIN_CA_FILE");
    // Only some tests set the two delay variables. They are cleared here as well, so that a test
    // that leaves early through a failed ASSERT does not slow the ones after it in the same
    // process.
    unset_env("STANDIN_DELAY_EXTRA_MS");
    unset_env("STANDIN_CHECK_DELAY_MS");
    // This resets engine_ while check_, socks_ and store_ still exist, since members are destroyed
    // only after TearDown.
    EngineFixture::TearDown();
  }
  void add_nodes(const std::vector<Json>& nodes) {
    for (const auto& n : nodes) store_->data()["proxies"].push_back(n);
  }
  // Filled on the worker's thread under the mutex. The tests read it without locking, which holds
  // only because run() has waited for that thread to end. An invalid QVariant in results means the
  // node gave no delay.
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, QVariant>> results;
    std::vector<int> progress;
    std::vector<int> finished;
  };
  // Runs the worker to its end; signals are taken on the worker's thread.
  void run(TrueLatencyWorker& worker, Seen& seen, bool cancel_after_first = false) {
    // A direct connection is needed: the worker object belongs to the test's thread, which blocks
    // in wait() and runs no event loop, so queued signals would not arrive in time.
    QObject::connect(
        &worker, &TrueLatencyWorker::node_result, &worker,
        [&](const QString& id, const QVariant& delay) {
          std::lock_guard lock(seen.mutex);
          seen.results.emplace_back(id.toStdString(), delay);
          // Called with seen.mutex held, and std::mutex is not recursive: cancel() must not emit
          // one of these signals on the same thread.
          if (cancel_after_first) worker.cancel();
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &TrueLatencyWorker::progress, &worker,
        [&](int done, int) {
          std::lock_guard lock(seen.mutex);
          seen.progress.push_back(done);
        },
        Qt::DirectConnection);
    QObject::connect(
        &worker, &TrueLatencyWorker::finished_all, &worker,
        [&](int done) {
          std::lock_guard lock(seen.mutex);
          seen.finished.push_back(done);
        },
        Qt::DirectConnection);
    worker.start();
    // ASSERT_TRUE needs a function returning void and leaves only this helper, not the calling
    // test.
    ASSERT_TRUE(worker.wait(120000));
  }
  // The connectivity check's server: "204 No Content" over TLS.
  LocalHttpServer check_{true, [](const SeenRequest&) {
                           Reply r;
                           r.status = 204;
                           return r;
                         }};
  // The same user and password that socks_node() fills in by default.
  SocksServer socks_{"u", "p"};
  std::unique_ptr<Store> store_;
};

TEST_F(TrueLatencyRun, SilentCoreMeasuresAndLeavesTheUsersProxyAlone) {
  set_manual_proxy("proxy.corp.example", 3128);  // the user's own proxy, on before the test
  // The node "dead" is well formed but points at a port where no proxy is expected. It still
  // counts towards progress and the final 3, with an invalid delay as its result.
  add_nodes({socks_node("s1", socks_.port()), socks_node("dead", 1), socks_node("s2", socks_.port())});
  TrueLatencyWorker worker(*engine_, *store_);
  Seen seen;
  run(worker, seen);
  ASSERT_EQ(seen.finished, std::vector<int>{3});
  EXPECT_EQ(seen.progress, (std::vector<int>{1, 2, 3}));
  std::map<std::string, QVariant> by_id(seen.results.begin(), seen.results.end());
  EXPECT_TRUE(by_id["s1"].isValid());
  EXPECT_TRUE(by_id["s2"].isValid());
  EXPECT_FALSE(by_id["dead"].isValid());
  EXPECT_FALSE(engine_->running());
  // The fixture records each call made through the engine's set_proxy hook, so an empty list also
  // rules out an "off" call that the desktop settings alone might not reveal.
  EXPECT_TRUE(proxy_calls().empty());
  EXPECT_EQ(proxy_mode(), "'manual'");
  EXPECT_EQ(proxy_host(), "proxy.corp.example");
}

TEST_F(TrueLatencyRun, ARunningCoreKeepsRunningAndItsNode) {
  add_nodes({socks_node("s1", socks_.port()), socks_node("s2", socks_.port())});
  const auto started = engine_->start(store_->snapshot(), false);
  ASSERT_TRUE(started.ok) << started.message;
  const ClashAPI api(started.api_port, started.secret);
  // The second node is selected, so a test that fell back to the first one or left another
  // selected would show in the last check.
  ASSERT_TRUE(api.switch_to("p-s2"));
  TrueLatencyWorker worker(*engine_, *store_);
  Seen seen;
  run(worker, seen);
  EXPECT_EQ(seen.finished, std::vector<int>{2});
  EXPECT_TRUE(engine_->running());
  EXPECT_EQ(api.select_current(), "p-s2");
}

TEST_F(TrueLatencyRun, CancelStopsTheReportsWithTheNextNodeThatFinishes) {
  set_env("STANDIN_DELAY_EXTRA_MS", "50");
  std::vector<Json> nodes;
  for (int i = 0; i < 50; ++i) nodes.push_back(socks_node("n" + std::to_string(i), socks_.port()));
  add_nodes(nodes);
  TrueLatencyWorker worker(*engine_, *store_);
  Seen seen;
  // The cancel comes from inside the first result's handler, while the other 49 nodes are
  // outstanding. The final count is then 1, the nodes reported, not the 50 in the list.
  run(worker, seen, /*cancel_after_first=*/true);
  EXPECT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.finished, std::vector<int>{1});
  EXPECT_FALSE(engine_->running());
}

TEST_F(TrueLatencyRun, ACoreThatCannotStartEndsTheRunWithZero) {
  add_nodes({socks_node("s1", socks_.port())});
  std::filesystem::remove_all(res_.path() / "core");
  TrueLatencyWorker worker(*engine_, *store_);
  Seen seen;
  run(worker, seen);
  EXPECT_TRUE(seen.results.empty());
  EXPECT_EQ(seen.finished, std::vector<int>{0});
  EXPECT_TRUE(proxy_calls().empty());
}

// The user's start is still checking nodes when a batch test begins: the test waits for that core
// and uses it, and its end leaves the user's connection as it was.
TEST_F(TrueLatencyRun, ATestDuringTheUsersStartNeverEndsTheUsersCore) {
  add_nodes({socks_node("s1", socks_.port()), socks_node("s2", socks_.port())});
  set_env("STANDIN_CHECK_DELAY_MS", "1500");
  // Taken before the thread starts, so the user's start works on its own copy and does not read
  // the store while the worker uses it.
  const ProfileSnapshot snapshot = store_->snapshot();
  auto user = std::async(std::launch::async, [&] { return engine_->start(snapshot, true); });
  const std::string check_file = path_utf8(engine_->cfg_file()) + ".check.json";
  // The check copy exists only once the start has reached its core check, so the worker is certain
  // to begin in the middle of that start.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(utf8_path(check_file)); }));
  TrueLatencyWorker worker(*engine_, *store_);
  Seen seen;
  run(worker, seen);
  unset_env("STANDIN_CHECK_DELAY_MS");
  const StartResult connected = user.get();
  ASSERT_TRUE(connected.ok) << connected.message;
  EXPECT_EQ(seen.finished, std::vector<int>{2});
  EXPECT_TRUE(engine_->user_running());
  const auto calls = proxy_calls();
  ASSERT_FALSE(calls.empty());
  // The last recorded call is still "on": the end of the batch test did not switch the proxy off.
  EXPECT_TRUE(calls.back().enable);
  EXPECT_EQ(calls.back().port, connected.mixed_port);
}

// The user connects while a test runs on its own silent core: the connection takes that core
// over with the system proxy, and the test's end leaves it running.
TEST_F(TrueLatencyRun, AConnectDuringATestsSilentCoreTakesItOverWithTheProxy) {
  // The extra delay on twelve nodes keeps the batch going long enough for the connect below to
  // fall inside it.
  set_env("STANDIN_DELAY_EXTRA_MS", "300");
  std::vector<Json> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(socks_node("n" + std::to_string(i), socks_.port()));
  add_nodes(nodes);
  TrueLatencyWorker worker(*engine_, *store_);
  std::atomic<int> results{0};
  QObject::connect(
      &worker, &TrueLatencyWorker::node_result, &worker, [&](const QString&, const QVariant&) { ++results; },
      Qt::DirectConnection);
  worker.start();
  // A first result proves that the silent core is up and measuring, so the owner and process id
  // read next belong to it.
  ASSERT_TRUE(wait_until([&] { return results.load() > 0; }, 60000));
  ASSERT_EQ(engine_->owner(), CoreOwner::test);
  const ProcessId silent = engine_->core_pid();
  EXPECT_TRUE(proxy_calls().empty());

  const StartResult connected = engine_->start(store_->snapshot(), true);
  ASSERT_TRUE(connected.ok) << connected.message;
  // A takeover reports a full connection, unlike a second start by the user, which answers "已在运行".
  EXPECT_EQ(connected.message, "已连接（12 个节点）");
  ASSERT_EQ(proxy_calls().size(), 1u);
  EXPECT_TRUE(proxy_calls()[0].enable);
  EXPECT_EQ(proxy_calls()[0].port, connected.mixed_port);

  ASSERT_TRUE(worker.wait(120000));
  EXPECT_TRUE(engine_->user_running());
  // The same process id shows that the core was handed over, not restarted. The proxy call count,
  // still 1, shows that the worker's end did not touch the proxy.
  EXPECT_EQ(engine_->core_pid(), silent);
  EXPECT_EQ(proxy_calls().size(), 1u);
}

// Even with no nodes the worker reports its end once, with 0.
TEST_F(TrueLatencyRun, AnEmptyListEndsAtOnce) {
  TrueLatencyWorker worker(*engine_, *store_);
  Seen seen;
  run(worker, seen);
  EXPECT_EQ(seen.finished, std::vector<int>{0});
}

}  // namespace
}  // namespace orvane::test
