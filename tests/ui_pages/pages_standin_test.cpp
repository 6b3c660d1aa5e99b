// The pages' options against the real core supervisor and the stand-in core: a connection with
// `sys_proxy` off leaves the user's own system proxy alone, and rules saved while connected
// rewrite the configuration file without touching the running core.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <filesystem>

#include "platform/files.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "support/desktop_settings.h"
#include "support/test_env.h"
#include "ui/pages/about_page.h"
#include "ui/pages/rules_page.h"
#include "engine_window.h"
#include "window_fixture.h"

namespace orvane {
namespace {

// Runs the main window against a core program placed in a temporary resource folder, with the
// profile and run files in a second one. A test first sets the environment or the system proxy,
// then opens the window, then drives the connection through the dashboard's switch. Each switch
// waits for the control's worker to end before the state is judged. The results are read from the
// pages, from the system proxy and from the configuration file on disk.
class PagesStandin : public ::testing::Test {
 protected:
  // The change runs last, after the node and the free ports are in, so a test can override any of
  // the profile. An empty function, as open_window({}) gives, leaves the profile as built.
  void open_window(const std::function<void(Json&)>& change) {
    test::install_standin_core(res.path() / "core");
    Json profile = default_profile();
    profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                           {"name", "本地 socks"},
                                           {"type", "socks"},
                                           {"server", "127.0.0.1"},
                                           {"port", test::free_port()}}});
    test::use_free_ports(profile);
    if (change) change(profile);
    window = test::open_engine_window(res.path(), data.path(), profile);
  }
  // A state counts only once the worker has ended; while it runs, the state may still move on.
  bool state_is(ConnectionController::State s) const {
    return window->control().state() == s && !window->control().worker_running();
  }
  // The same button connects and disconnects, so the caller names the state it expects. The wait
  // covers the worker for up to 30 seconds, and a wrong end state prints the toast, where the
  // window reports what happened.
  void toggle_switch(ConnectionController::State expected) {
    QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton);
    ASSERT_TRUE(test::wait_for([&] { return !window->control().worker_running(); }, 30000));
    ASSERT_TRUE(state_is(expected)) << window->toast()->text().toStdString();
  }
  // The window goes first, while the two folders it was opened on still exist.
  void TearDown() override { window.reset(); }

  test::TempDir res{"res"};
  test::TempDir data{"data"};
  std::unique_ptr<MainWindow> window;
};

// The about page shows what the core in the resource folder says of its version (the stand-in's
// own setting), read in the background.
TEST_F(PagesStandin, AboutPageShowsTheCoresOwnVersion) {
  // Set before the window opens, because the version is asked for in the background from then on.
  test::set_env("STANDIN_VERSION", "1.12.7");
  open_window({});
  EXPECT_TRUE(test::wait_for(
      [&] { return window->about_page()->core_version_text() == QStringLiteral("sing-box 1.12.7"); }, 20000))
      << window->about_page()->core_version_text().toStdString();
  // The variable belongs to the whole process, so it is taken away again for the tests that
  // follow.
  test::unset_env("STANDIN_VERSION");
}

TEST_F(PagesStandin, SystemProxyOffKeepsTheCorporateProxyWhileConnected) {
  test::set_corporate_proxy();
  // The view taken here is the measure for the later comparisons; the next check makes sure that
  // it really holds the corporate proxy, as two empty views would be equal too.
  const std::string corporate = test::proxy_view();
  ASSERT_NE(corporate.find("proxy.corp.example"), std::string::npos) << corporate;
  // The program's own reader must see the proxy as well before the window opens, and it may take a
  // moment to do so.
  ASSERT_TRUE(test::wait_for(
      [] { return read_system_proxy() == std::make_pair(1, std::string("proxy.corp.example:3128")); }, 10000));
  open_window([](Json& p) { p["settings"]["sys_proxy"] = false; });

  toggle_switch(ConnectionController::State::connected);
  // The port is read from the store because the profile was given a free one, not a fixed number.
  const int port = window->store().settings()["mixed_port"].get<int>();
  EXPECT_TRUE(_port_open("127.0.0.1", port, 1.0));  // the core's own port serves
  EXPECT_EQ(test::proxy_view(), corporate);
  // With the option off the connection leaves no kept copy of the proxy in the data folder either.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / KEPT_PROXY_FILE));
  EXPECT_EQ(window->dashboard()->proxy_note(),
            QStringLiteral("未设置系统代理：需要代理的程序请手动使用 127.0.0.1:%1").arg(port));

  toggle_switch(ConnectionController::State::disconnected);
  EXPECT_EQ(test::proxy_view(), corporate);
  EXPECT_TRUE(window->dashboard()->proxy_note().isEmpty());
  test::set_no_proxy();
}

TEST_F(PagesStandin, RulesSavedWhileConnectedRewriteOnlyTheFile) {
  test::set_no_proxy();
  open_window({});
  toggle_switch(ConnectionController::State::connected);
  const auto config_file = data_dir() / "run-config.json";
  const Json before = Json::parse(test::file_bytes(config_file));
  // The starting value matters: only because it is \"select\" here does \"direct\" further down
  // prove that the save rewrote the file.
  ASSERT_EQ(before["route"]["final"], "select");

  window->_goto(QStringLiteral("rules"));
  RulesPage* page = window->rules_page();
  page->mode_box()->setCurrentIndex(2);  // 全局直连
  QTest::mouseClick(page->save_button(), Qt::LeftButton);
  EXPECT_EQ(window->toast()->text(), QStringLiteral("规则已保存（下次连接生效）"));
  const Json after = Json::parse(test::file_bytes(config_file));
  EXPECT_EQ(after["route"]["final"], "direct");
  EXPECT_EQ(after["dns"]["final"], "local");
  // The running core keeps its controller secret and stays up.
  EXPECT_EQ(after["experimental"], before["experimental"]);
  EXPECT_TRUE(state_is(ConnectionController::State::connected));
  EXPECT_TRUE(window->control().backend().running());

  toggle_switch(ConnectionController::State::disconnected);
  // Waiting for the disconnect message first means that the toast read after the next save is the
  // one of that save.
  ASSERT_TRUE(test::wait_for([&] { return window->toast()->text() == QStringLiteral("已断开"); }));
  // Disconnected, saving only stores.
  page->mode_box()->setCurrentIndex(1);
  QTest::mouseClick(page->save_button(), Qt::LeftButton);
  EXPECT_TRUE(test::wait_for([&] { return window->toast()->text() == QStringLiteral("规则已保存"); }))
      << window->toast()->text().toStdString();
  EXPECT_EQ(window->store().settings()["rule_mode"], "proxy");
  // The store now says \"proxy\", but the file still has \"direct\" from the save made while
  // connected, so this save did not write it.
  EXPECT_EQ(Json::parse(test::file_bytes(config_file))["route"]["final"], "direct");
}

}  // namespace
}  // namespace orvane
