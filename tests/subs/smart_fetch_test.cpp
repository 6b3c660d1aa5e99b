// The three routes of the proxied subscription download with the stand-in core: directly, through
// the running core, through temporary one-node cores (microsocks as the nodes' server). The
// stand-in's host map sends the connectivity check's hosts to the local HTTPS server.
#include <gtest/gtest.h>

#include <QDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine_run/engine_fixture.h"
#include "local_http_server.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "subs/smart_fetch.h"
#include "subs/temp_proxy_core.h"
#include "support/desktop_settings.h"
#include "support/test_env.h"
#include "subs_test_support.h"

namespace orvane {
namespace {

using test::LocalHttpServer;
using test::Reply;
using test::SeenRequest;

const std::string SUB_BODY = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
const std::string TOKEN = "S3cret-Tok3n-42";

class SmartFetch : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
#ifdef _WIN32
    // A core started under wine on a loaded machine may take longer than the shortened readiness
    // wait to open its ports; the whole wait is still only a bound.
    engine_->_set_wait_scale_for_tests(1.0);
#endif
    const std::string to = "127.0.0.1:" + std::to_string(server_.port());
    test::set_env("STANDIN_HOST_MAP", "www.gstatic.com:443=" + to + ",cp.cloudflare.com:443=" + to +
                                          ",www.google.com:443=" + to + ",subs.test=" + to);
    TempProxyCore::_set_start_observer([this](const std::string& name, int) {
      std::lock_guard lock(started_mutex_);
      started_.push_back(name);
    });
  }
  void TearDown() override {
    TempProxyCore::_set_start_observer({});
    (void)set_system_proxy(false, 0);
    EngineFixture::TearDown();
    test::expect_no_temp_core_left();
  }

  // The direct route fails: the system proxy points at a port where nothing listens. (The
  // subscription's host is a name only the stand-in's host map knows, so the proxy is not bypassed
  // as it is for local addresses, and no name is looked up.)
  void block_direct() { ASSERT_TRUE(set_system_proxy(true, _free_tcp_port())); }

  std::string sub_url() const { return "https://subs.test:" + std::to_string(server_.port()) + "/sub?token=" + TOKEN; }

  std::vector<std::string> started() {
    std::lock_guard lock(started_mutex_);
    return started_;
  }

  // The message of the SubError the smart fetch throws; "" on success (the result goes to `out`).
  std::string smart_error(const ProfileSnapshot& p, FetchResult* out = nullptr) {
    try {
      FetchResult r = smart_fetch_subscription(*engine_, sub_url(), "", p, 2.0);
      if (out) *out = std::move(r);
    } catch (const SubError& e) {
      return e.what();
    }
    return {};
  }

  static Json with(Json node, const char* key, Json value) {
    node[key] = std::move(value);
    return node;
  }

  LocalHttpServer server_{true, [](const SeenRequest& r) {
                            Reply reply;
                            if (r.target == "/generate_204") {
                              reply.status = 204;
                            } else {
                              reply.headers = {{"Subscription-Userinfo", "upload=0; download=1; total=2"}};
                              reply.body = SUB_BODY;
                            }
                            return reply;
                          }};
  std::mutex started_mutex_;
  std::vector<std::string> started_;
};

TEST_F(SmartFetch, ReachableDirectlyStartsNoCore) {
  FetchResult r;
  try {
    r = smart_fetch_subscription(*engine_, server_.url("/sub"), "", profile({test::socks_node("n1", 1)}), 2.0);
  } catch (const SubError& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(r.text, SUB_BODY);
  EXPECT_EQ(messages(), std::vector<std::string>{"订阅直连更新成功"});
  EXPECT_TRUE(started().empty());
}

TEST_F(SmartFetch, DirectBlockedGoesThroughTheRunningCore) {
  test::SocksServer socks("u", "p");
  const StartResult up = engine_->start(profile({test::socks_node("m1", socks.port())}, test::test_settings(), "m1"),
                                        /*manage_proxy=*/false);
  ASSERT_TRUE(up.ok) << up.message;
  block_direct();
  const std::string before = test::proxy_port();

  FetchResult r;
  EXPECT_EQ(smart_error(profile({test::socks_node("m1", socks.port())}), &r), "");
  EXPECT_EQ(r.text, SUB_BODY);
  EXPECT_TRUE(logged("订阅直连失败（网络连不上：")) << ::testing::PrintToString(messages());
  EXPECT_TRUE(logged("已通过当前连接的节点在后台更新订阅（未改动系统代理）"));
  EXPECT_TRUE(started().empty());
  // The system proxy is as the test left it.
  EXPECT_EQ(test::proxy_mode(), "'manual'");
  EXPECT_EQ(test::proxy_port(), before);
  for (const auto& m : messages()) EXPECT_EQ(m.find(TOKEN), std::string::npos) << m;
}

TEST_F(SmartFetch, TemporaryCoresTryTheBestFiveCandidates) {
  block_direct();
  // Every node points at a port where nothing listens, so each connectivity check fails.
  auto dead = [](const std::string& id, Json latency) {
    return with(test::socks_node(id, _free_tcp_port()), "latency", std::move(latency));
  };
  Json n2 = dead("n2", 50);
  const Json n5 = with(with(n2, "id", "n5"), "latency", 400);  // same server, port and type as n2
  // The fastest nodes, and the selected one, are left out of every configuration: no try is spent
  // on them.
  std::vector<Json> nodes = {dead("n1", 300),
                             n2,
                             dead("n3", nullptr),
                             dead("n4", 500),
                             n5,
                             dead("n6", "12"),
                             dead("n7", 100),
                             with(dead("n8", 1), "server", ""),
                             with(dead("u1", 2), UNUSABLE_KEY, "核心拒绝"),
                             with(dead("u2", 3), "unusable", "不支持的插件：kcptun"),
                             with(dead("u3", 4), "unusable", true),
                             with(dead("u4", 500), UNUSABLE_KEY, "核心拒绝")};
  const std::string error = smart_error(profile(nodes, test::test_settings(), "u4"));
  EXPECT_EQ(started(), (std::vector<std::string>{"socks-n2", "socks-n7", "socks-n1", "socks-n4", "socks-n3"}));
  EXPECT_EQ(error, "直连和节点代理都无法更新订阅（节点 socks-n3 无法访问外网）。请检查网络，或先连接一个可用节点");
  // A failed check is not logged; only the direct attempt is.
  EXPECT_EQ(messages().size(), 1u) << ::testing::PrintToString(messages());
}

TEST_F(SmartFetch, TemporaryCoreOfAWorkingNodeDownloads) {
  block_direct();
  test::SocksServer socks("u", "p");
  std::vector<Json> nodes = {with(test::socks_node("slow", _free_tcp_port()), "latency", 20),
                             test::socks_node("ok", socks.port())};
  FetchResult r;
  EXPECT_EQ(smart_error(profile(nodes, test::test_settings(), "ok"), &r), "");
  EXPECT_EQ(r.text, SUB_BODY);
  EXPECT_EQ(started(), std::vector<std::string>{"socks-ok"});
  EXPECT_TRUE(logged("已通过节点「socks-ok」在后台更新订阅（未改动系统代理）")) << ::testing::PrintToString(messages());
  int checks = 0;
  for (const auto& req : server_.requests()) checks += req.target == "/generate_204";
  EXPECT_EQ(checks, 1);
  for (const auto& m : messages()) EXPECT_EQ(m.find(TOKEN), std::string::npos) << m;
}

TEST_F(SmartFetch, NodeTheCoreRejectsEndsItsTemporaryCore) {
  block_direct();
  const std::string error = smart_error(profile({test::bad_ss_node("bad")}));
  EXPECT_EQ(
      error,
      "直连和节点代理都无法更新订阅（临时代理核心启动失败（节点配置可能有误））。请检查网络，或先连接一个可用节点");
  EXPECT_TRUE(logged("节点「坏节点-bad」代理更新失败：临时代理核心启动失败（节点配置可能有误）"))
      << ::testing::PrintToString(messages());
}

TEST_F(SmartFetch, NoNodeWithAServer) {
  block_direct();
  const std::string error = smart_error(profile({with(test::socks_node("x", 1), "server", "")}));
  EXPECT_EQ(error, "订阅直连失败，且本地没有可用节点可供代理更新；请先连接一个能上网的节点后再重试");
  EXPECT_TRUE(started().empty());
}

TEST_F(SmartFetch, TemporaryCoreFileIsPrivateAndGoesAway) {
  test::SocksServer socks("u", "p");
  std::filesystem::path file;
  int port = 0;
  {
    TempProxyCore core(test::socks_node("a", socks.port()), res_.path());
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.cfg_path().has_value());
    file = *core.cfg_path();
    port = core.port();
    EXPECT_EQ(file.filename().string().rfind("ov_sub_", 0), 0u);
    EXPECT_EQ(file.extension(), ".json");
#ifndef _WIN32  // (Windows has no permission bits; the file lies in the user's own temporary folder)
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    EXPECT_TRUE(core.running());
    EXPECT_TRUE(_probe_proxy_works(port, 5));
  }  // leaving the scope closes it
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(_port_open("127.0.0.1", port, 0.3));
}

TEST(TempProxyCoreConfig, OneNodeBehindOneMixedPort) {
  const Json config = TempProxyCore::build_temp_config(test::socks_node("a", 1080), 23456);
  EXPECT_EQ(config.dump(),
            R"({"log":{"level":"panic","timestamp":false},)"
            R"("inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":23456}],)"
            R"("outbounds":[{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":1080,"version":"5",)"
            R"("username":"u","password":"p"},{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],)"
            R"("route":{"final":"proxy","rules":[]}})");
}

}  // namespace
}  // namespace orvane
