// The background subscription workers: payloads and end signals, cancel between tasks, and quitting
// while a download through a temporary core is in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine_run/engine_fixture.h"
#include "local_http_server.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "subs/sub_workers.h"
#include "support/desktop_settings.h"
#include "support/qtest_compat.h"
#include "support/test_env.h"
#include "subs_test_support.h"
#include "support/qtest_compat.h"

namespace orvane {
namespace {

using test::LocalHttpServer;
using test::Reply;
using test::SeenRequest;

// Answers by path alone: "/missing" gets a 404 without a body, any other path one node named after
// it. "/one" yields "...#one", so the text shows which task it belongs to.
Reply sub_reply(const SeenRequest& r) {
  Reply reply;
  if (r.target == "/missing") {
    reply.status = 404;
  } else {
    reply.headers = {{"profile-update-interval", "12"}};
    reply.body = "trojan://pw@h.example:443#" + r.target.substr(1);
  }
  return reply;
}

// Waits (bounded, no fixed sleep) until `done` holds.
template <class F>
bool eventually(F done, int timeout_ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is looked at before the clock, so one that already holds succeeds even with a
  // timeout of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The failing task sits in the middle, so a result for "s3" proves that the worker went on after a
// failure. Only "s3" brings its own user agent.
std::vector<SubTask> three_tasks(const LocalHttpServer& server) {
  return {{"s1", server.url("/one"), ""}, {"s2", server.url("/missing"), ""}, {"s3", server.url("/three"), "ua/3"}};
}

TEST(SubWorkers, EveryTaskReportsAndFailuresDoNotStopTheRest) {
  LocalHttpServer server(true, sub_reply);

  SubFetchWorker fetch(three_tasks(server));
  QSignalSpy one(&fetch, &SubFetchWorker::one);
  QSignalSpy all_done(&fetch, &SubFetchWorker::all_done);
  fetch.start();
  // No event loop runs during this wait. The spies record through direct connections, so nothing
  // is still queued for this thread when the worker has ended.
  ASSERT_TRUE(fetch.wait(20000));
  ASSERT_EQ(one.count(), 3);
  const QVariantMap p1 = one.at(0).at(0).toMap(), p2 = one.at(1).at(0).toMap(), p3 = one.at(2).at(0).toMap();
  EXPECT_EQ(p1.value(QStringLiteral("sub_id")).toString(), QStringLiteral("s1"));
  EXPECT_TRUE(p1.value(QStringLiteral("ok")).toBool());
  EXPECT_EQ(p1.value(QStringLiteral("text")).toString(), QStringLiteral("trojan://pw@h.example:443#one"));
  EXPECT_EQ(p1.value(QStringLiteral("meta")).toMap().value(QStringLiteral("profile-update-interval")).toString(),
            QStringLiteral("12"));
  EXPECT_EQ(p1.value(QStringLiteral("error")).toString(), QString());
  EXPECT_EQ(p2.value(QStringLiteral("sub_id")).toString(), QStringLiteral("s2"));
  EXPECT_FALSE(p2.value(QStringLiteral("ok")).toBool());
  // Also holds when the key is absent, since value() then returns an invalid QVariant.
  EXPECT_TRUE(p2.value(QStringLiteral("text")).isNull());
  EXPECT_TRUE(p2.value(QStringLiteral("meta")).isNull());
  EXPECT_EQ(p2.value(QStringLiteral("error")).toString(), QStringLiteral("订阅地址不存在(404)，请检查链接"));
  EXPECT_TRUE(p3.value(QStringLiteral("ok")).toBool());
  ASSERT_EQ(all_done.count(), 1);
  // Counts the successes, not the tasks: "s1" and "s3" make 2, though three results were reported.
  EXPECT_EQ(all_done.at(0).at(0).toInt(), 2);
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());  // (none when every TLS handshake failed)
  EXPECT_EQ(seen.back().header("User-Agent"), "ua/3");

  InfoWorker info_worker(three_tasks(server));
  QSignalSpy info(&info_worker, &InfoWorker::info);
  QSignalSpy done(&info_worker, &InfoWorker::done);
  info_worker.start();
  ASSERT_TRUE(info_worker.wait(20000));
  // Unlike the fetch worker, this one emits nothing for the failed "s2", so the second entry is
  // already "s3".
  ASSERT_EQ(info.count(), 2);
  EXPECT_EQ(info.at(0).at(0).toMap().value(QStringLiteral("sub_id")).toString(), QStringLiteral("s1"));
  EXPECT_EQ(info.at(1).at(0).toMap().value(QStringLiteral("sub_id")).toString(), QStringLiteral("s3"));
  EXPECT_FALSE(info.at(0).at(0).toMap().contains(QStringLiteral("error")));
  ASSERT_EQ(done.count(), 1);
  EXPECT_EQ(done.at(0).at(0).toInt(), 2);
}

TEST(SubWorkers, CancelDuringTheFirstTaskStillReportsIt) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  // The handler uses the mutex, the condition variable and the flag by reference, so they are
  // declared before the server and outlive it.
  LocalHttpServer server(true, [&](const SeenRequest& r) {
    std::unique_lock lock(mutex);
    // Bounded, so that an assertion failing before the release cannot leave the handler blocked
    // for good.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return sub_reply(r);
  });
  SubFetchWorker worker(three_tasks(server));
  QSignalSpy one(&worker, &SubFetchWorker::one);
  QSignalSpy all_done(&worker, &SubFetchWorker::all_done);
  worker.start();
  // The request is listed while its reply is still held back, so the worker is inside the first
  // task when it is cancelled.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  // Must come before the release: otherwise the worker could finish "s1" and start "s2" before it
  // sees the cancel.
  worker.cancel();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(worker.wait(10000));
  ASSERT_EQ(one.count(), 1);
  EXPECT_TRUE(one.at(0).at(0).toMap().value(QStringLiteral("ok")).toBool());
  ASSERT_EQ(all_done.count(), 1);
  EXPECT_EQ(all_done.at(0).at(0).toInt(), 1);
  // The two remaining tasks never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

class WorkerQuit : public test::EngineFixture {
 protected:
  // Runs even when an assertion ended the test early, so the proxy set by the test does not stay
  // on for the next one.
  void TearDown() override {
    (void)set_system_proxy(false, 0);
    EngineFixture::TearDown();
  }
};

TEST_F(WorkerQuit, QuitDuringATemporaryCoreDownloadEndsAtOnce) {
  // The direct route is blocked, the only node works, and the subscription server never finishes
  // its answer: the worker sits in a download through a temporary core when the program quits.
  const auto stalling = test::stalling_subscription_server();
  LocalHttpServer& server = *stalling;
  ASSERT_TRUE(set_system_proxy(true, _free_tcp_port()));
  test::SocksServer socks("u", "p");

  auto worker = std::make_unique<SubFetchWorker>(std::vector<SubTask>{{"s1", "https://subs.test/sub", ""}},
                                                 engine_.get(), profile({test::socks_node("ok", socks.port())}));
  worker->_set_direct_timeout_for_tests(2);
  QSignalSpy one(worker.get(), &SubFetchWorker::one);
  worker->start();
  // The request count stays reached after a connection closes; the open connection shows that an
  // answer is still pending.
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 2 && server.open_connections() > 0; }, 20000));
  // Without this, the check for leftovers at the end would also pass if no core had ever started.
  ASSERT_EQ(test::temp_cores_running(), 1);

  const auto quit_at = std::chrono::steady_clock::now();
  // Not cancel(), which lets the running task finish, as the test above shows: this server never
  // completes its answer.
  worker->abort();
  const bool ended = worker->wait(5000);
  const auto took = std::chrono::steady_clock::now() - quit_at;
  ASSERT_TRUE(ended);
  // Reported, not asserted: the bound is a promise to the user, not a timing test.
  std::cout << "worker ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after quit\n";
  ASSERT_EQ(one.count(), 1);
  // The interrupted task is still reported once, as a cancelled download.
  EXPECT_EQ(one.at(0).at(0).toMap().value(QStringLiteral("error")).toString(), QStringLiteral("下载已取消"));
  // Checked without polling, so the cleanup has to be complete by the time the worker's thread has
  // ended.
  test::expect_no_temp_core_left();
}

}  // namespace
}  // namespace orvane
