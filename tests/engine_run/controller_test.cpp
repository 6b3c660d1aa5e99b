// The controller client against the stand-in's controller: the secret, switching, delay tests
// through a node to a local HTTPS server, traffic totals, and four threads sharing one client.
#include <gtest/gtest.h>

#include <QTcpServer>

#include <atomic>
#include <thread>

#include "engine/clash_api.h"
#include "engine_fixture.h"
#include "net/http_client.h"
#include "subs/local_http_server.h"
#include "support/test_env.h"

namespace orvane::test {
namespace {

class Controller : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    set_env("STANDIN_HOST_MAP", "www.gstatic.com:443=127.0.0.1:" + std::to_string(check_.port()));
    set_env("STANDIN_CA_FILE", test_ca_file());
    result_ = engine_->start(profile({socks_node("s1", socks_.port()), socks_node("dead", 1)}), false);
    unset_env("STANDIN_HOST_MAP");
    unset_env("STANDIN_CA_FILE");
    ASSERT_TRUE(result_.ok) << result_.message;
  }
  // The connectivity check's server: "204 No Content" over TLS.
  LocalHttpServer check_{true, [](const SeenRequest&) {
                           Reply r;
                           r.status = 204;
                           return r;
                         }};
  int served() const { return static_cast<int>(check_.requests().size()); }
  SocksServer socks_{"u", "p"};
  StartResult result_;
};

TEST_F(Controller, WithoutTheSecretEverythingIsRefused) {
  const ClashAPI anonymous(result_.api_port);
  EXPECT_TRUE(anonymous.proxies().empty());
  EXPECT_FALSE(anonymous.select_current());
  const Status s = anonymous.switch_to("p-s1");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("401"), std::string::npos) << s.error();
  EXPECT_EQ(anonymous.totals(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_FALSE(anonymous.delay("p-s1", "https://www.gstatic.com/generate_204"));
}

TEST_F(Controller, SwitchReadsBackAndRefusesUnknownTags) {
  const ClashAPI api(result_.api_port, result_.secret);
  EXPECT_TRUE(api.proxies().contains("p-s1"));
  ASSERT_TRUE(api.switch_to("p-dead"));
  EXPECT_EQ(api.select_current(), "p-dead");
  ASSERT_TRUE(api.switch_to("p-s1"));
  EXPECT_EQ(api.select_current(), "p-s1");
  const Status unknown = api.switch_to("p-nope");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("400"), std::string::npos) << unknown.error();
}

TEST_F(Controller, DelayGoesThroughTheNodeToTheCheckServer) {
  const ClashAPI api(result_.api_port, result_.secret);
  const int before = served();
  const auto d = api.delay("p-s1", "https://www.gstatic.com/generate_204", 5000);
  ASSERT_TRUE(d);
  EXPECT_GE(*d, 0);
  EXPECT_GT(served(), before);
  EXPECT_FALSE(api.delay("p-dead", "https://www.gstatic.com/generate_204", 2000));
}

TEST_F(Controller, FourThreadsShareOneClient) {
  const ClashAPI api(result_.api_port, result_.secret);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (api.proxies().contains("select") && api.delay("p-s1", "https://www.gstatic.com/generate_204", 5000)) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpClient, NeverGoesThroughTheEnvironmentsProxy) {
  // A proxy variable pointing at a name that never resolves: a request that used it would fail.
  EchoServer never_used;
  set_env("http_proxy", "http://proxy.corp.example:3128");
  set_env("ALL_PROXY", "http://proxy.corp.example:3128");
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/";
  request.timeout_ms = 500;
  const auto r = net::perform(request);  // the local server accepts and never answers: a time-out
  unset_env("http_proxy");
  unset_env("ALL_PROXY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("proxy.corp.example"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace orvane::test
