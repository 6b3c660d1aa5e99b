// The ports the core's readiness accepts are the core's own sockets: a program that takes a port
// between the pick and the core's listen gets neither the system proxy nor the controller secret.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine_fixture.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace orvane::test {
namespace {

// Whether this system names the owner of a listening socket (wine's tables do not).
bool owners_reported() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return false;
  const auto owner = loopback_listener(current_process_id(), server.serverPort());
  return !owner.ok() || *owner != PortListener::unknown;
}

// Our own listeners on every address that takes connections to 127.0.0.1 count as ours; one on
// ::1 alone takes none of them, and a closed port has no listener.
TEST(PortOwner, FindsOurListenersOnEveryAddressThatReachesLoopback) {
  if (!owners_reported()) GTEST_SKIP() << "this system does not report the owners of sockets";
  const std::pair<QHostAddress::SpecialAddress, PortListener> kinds[] = {
      {QHostAddress::LocalHost, PortListener::owned},
      {QHostAddress::AnyIPv4, PortListener::owned},
      {QHostAddress::Any, PortListener::owned},
      {QHostAddress::LocalHostIPv6, PortListener::none},
  };
  for (const auto& [address, expected] : kinds) {
    QTcpServer server;
    if (!server.listen(address, 0)) continue;  // no IPv6 on this machine
    const int port = server.serverPort();
    const auto owner = loopback_listener(current_process_id(), port);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(*owner, expected) << QHostAddress(address).toString().toStdString();
    EXPECT_EQ(ports_not_owned(current_process_id(), {port}).empty(), expected == PortListener::owned);
    server.close();
    const auto after = loopback_listener(current_process_id(), port);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(*after, PortListener::none);
  }
}

using EnginePorts = EngineFixture;

// Another program binds both ports right after the pick; the core never listens. Its answers are
// not the core's: the start fails saying so, and the system proxy is never pointed there.
TEST_F(EnginePorts, PortsTakenByAnotherProgramFailTheStartAndLeaveTheProxyAlone) {
  if (!owners_reported()) GTEST_SKIP() << "this system does not report the owners of sockets";
  std::vector<std::unique_ptr<QTcpServer>> strangers;
  std::vector<std::pair<bool, int>> proxy;
  std::vector<std::string> log;
  Engine::Paths paths;
  paths.data_dir = data_.path();
  paths.resource_dir = res_.path();
  paths.core_log = data_.path() / "logs" / "core-today.log";
  paths.set_proxy = [&proxy](bool enable, int port) {
    proxy.emplace_back(enable, port);
    return Status{};
  };
  Engine engine(paths, [&](const std::string& text) {
    log.push_back(text);
    // Logged between the pick and the core's start.
    int mixed = 0, api = 0;
    if (std::sscanf(text.c_str(), "本地代理端口 %d，控制端口 %d", &mixed, &api) != 2) return;
    for (int port : {mixed, api}) {
      strangers.push_back(std::make_unique<QTcpServer>());
      EXPECT_TRUE(strangers.back()->listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
    }
  });
  engine._set_wait_scale_for_tests(0.2);
  set_env("STANDIN_LISTEN_DELAY_MS", "600000");
  const auto r = engine.start(profile({socks_node("s1", 1080)}), true);
  unset_env("STANDIN_LISTEN_DELAY_MS");

  ASSERT_EQ(strangers.size(), 2u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "核心启动失败：本地端口 " + std::to_string(r.mixed_port) + " 正被其他程序占用，不是代理核心在监听");
  EXPECT_FALSE(engine.running());
  for (const auto& [enable, port] : proxy) EXPECT_FALSE(enable) << "proxy set to " << port;
}

}  // namespace
}  // namespace orvane::test
