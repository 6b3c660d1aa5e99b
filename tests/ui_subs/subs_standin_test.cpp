// The subscriptions page against the real core supervisor and the stand-in core: quitting while a
// refresh downloads through a temporary one-node core leaves no core and no "ov_sub_" file behind.
#include <gtest/gtest.h>

#include <QDir>

#include <filesystem>

#include "../ui/engine_window.h"
#include "../ui/ui_test_util.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "store/config_store.h"
#include "subs/local_http_server.h"
#include "support/test_env.h"
#include "ui/main_window.h"
#include "ui/subs/sub_refresh.h"
#include "ui/subs/sub_table.h"
#include "ui/pages/subs_page.h"

namespace orvane {
namespace {

using test::LocalHttpServer;

using test::temp_cores_running;

QStringList temp_files() { return QDir(QDir::tempPath()).entryList({QStringLiteral("ov_sub_*")}, QDir::Files); }

TEST(SubsStandin, QuitDuringATemporaryCoreDownloadLeavesNothingBehind) {
  // The subscription server never finishes its answer; the connectivity check answers.
  const auto stalling = test::stalling_subscription_server();
  LocalHttpServer& server = *stalling;
  test::SocksServer socks("u", "p");

  test::TempDir res("res"), data("data");
  test::install_standin_core(res.path() / "core");
  Json profile = default_profile();
  profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                         {"name", "本地 socks"},
                                         {"type", "socks"},
                                         {"server", "127.0.0.1"},
                                         {"port", socks.port()},
                                         {"username", "u"},
                                         {"password", "p"}}});
  profile["subscriptions"] = Json::array({Json{{"id", "s1"},
                                               {"name", "机场"},
                                               {"url", "https://subs.test/sub?token=abc123"},
                                               {"nodes", Json::array()},
                                               {"updated_at", "从未"}}});
  test::use_no_rules(profile);
  auto window = test::open_engine_window(res.path(), data.path(), profile);
  // The direct route fails: the system proxy points at a port where nothing listens (set after the
  // window's start-up, which clears a local leftover).
  ASSERT_TRUE(set_system_proxy(true, _free_tcp_port()));

  (void)QTest::qWaitForWindowExposed(window.get());
  window->_goto(QStringLiteral("subs"));
  QApplication::processEvents();
  SubTableWidget* table = window->subs_page()->table();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->button_rect(0).center());
  ASSERT_TRUE(window->subs().refreshing());
  ASSERT_TRUE(test::wait_for([&] { return server.open_connections() > 0 && temp_cores_running() == 1; }, 30000));
  ASSERT_FALSE(temp_files().isEmpty());

  window->_real_quit();
  EXPECT_EQ(temp_cores_running(), 0);
  EXPECT_TRUE(temp_files().isEmpty()) << temp_files().join(QLatin1Char(',')).toStdString();
  window.reset();
  (void)set_system_proxy(false, 0);
}

}  // namespace
}  // namespace orvane
