// Connecting and disconnecting through the real window with the fake core: states, status line,
// tray, toasts, stored node and automatic mode, start failures, core death, speeds, auto-connect.
#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>

#include "log/app_logger.h"
#include "platform/power_events.h"
#include "support/qtest_compat.h"
#include "support/test_env.h"
#include "ui/core_watchdog.h"
#include "window_fixture.h"

namespace orvane {
namespace {

using test::node;
using test::WindowFixture;

const std::string ID = "a1b2c3d4e5f6";

void with_selected_node(Json& p) {
  p["proxies"] = Json::array({node(ID, "香港 01"), node("0f0f0f0f0f0f", "日本 02")});
  p["selected"] = ID;
}

TEST(Connection, SwitchConnectsAStoredNodeAndDisconnects) {
  WindowFixture f(with_selected_node);
  MainWindow& w = *f.window;
  f.backend->hold();
  f.click_switch();
  // Connecting: the switch is disabled and off; a second click does nothing.
  EXPECT_FALSE(f.sw()->isEnabled());
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("正在连接…"));
  EXPECT_EQ(w.status_line()->text(), QStringLiteral("● 连接中…"));
  EXPECT_TRUE(w.status_line()->styleSheet().contains(QStringLiteral("#f79009")));
  w.control().toggle_engine();  // the tray's connect action while a start runs
  f.backend->release();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  EXPECT_EQ(f.backend->starts.load(), 1);
  EXPECT_TRUE(f.sw()->isEnabled());
  EXPECT_TRUE(f.sw()->is_on());
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("已连接"));
  EXPECT_EQ(w.status_line()->text(), QStringLiteral("● 已连接"));
  EXPECT_TRUE(w.status_line()->styleSheet().contains(QStringLiteral("#12b76a")));
  EXPECT_EQ(w.tray_tooltip(), QStringLiteral("Orvane代理 · 已连接"));
  EXPECT_EQ(w.tray_connect_text(), QStringLiteral("断开连接"));
  EXPECT_EQ(f.toast_text(), QStringLiteral("已连接：香港 01"));
  EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：香港 01"));
  EXPECT_FALSE(w.control().auto_mode());
  EXPECT_EQ(w.control().using_tag(), "p-" + ID);
  // 250 ms later the node is selected in the core again and measured for the latency card.
  ASSERT_TRUE(test::wait_for([&] { return f.dash()->card_lat()->text() == QStringLiteral("42 ms"); }));
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    EXPECT_EQ(f.backend->core->selected, std::vector<std::string>{"p-" + ID});
  }
  // Some traffic for the picture: a minute-long curve rising and falling.
  {
    auto& control = w.control();
    int seen = 0;
    auto conn = QObject::connect(&control, &ConnectionController::speeds, [&] { ++seen; });
    std::int64_t dl = 0, ul = 0;
    for (int i = 0; i < 40; ++i) {
      dl += (200 + 150 * ((i * 7) % 11)) * 1024;
      ul += (40 + 30 * ((i * 5) % 7)) * 1024;
      {
        std::lock_guard<std::mutex> l(f.backend->core->m);
        f.backend->core->totals = {dl, ul};
      }
      control._poll();
      ASSERT_TRUE(test::wait_for([&] { return seen == i + 1; }));
    }
    QObject::disconnect(conn);
  }
  test::save_shot(&w, "dashboard_connected");

  f.backend->hold();
  f.click_switch();
  EXPECT_FALSE(f.sw()->isEnabled());
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("正在断开…"));
  EXPECT_EQ(w.status_line()->text(), QStringLiteral("● 断开中…"));
  f.backend->release();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected(); }));
  EXPECT_FALSE(f.sw()->is_on());
  EXPECT_TRUE(test::wait_for([&] { return f.sw()->prog() == 0.0; }));  // the knob slides back
  EXPECT_TRUE(f.sw()->isEnabled());
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("未连接"));
  EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：未选择"));
  EXPECT_EQ(w.status_line()->text(), QStringLiteral("● 未连接"));
  EXPECT_EQ(w.tray_connect_text(), QStringLiteral("连接"));
  EXPECT_EQ(f.toast_text(), QStringLiteral("已断开"));
  EXPECT_EQ(f.dash()->card_down()->text(), QStringLiteral("0 KB/s"));
  EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("42 ms"));  // the last connection's values stay
  EXPECT_NE(f.dash()->card_tot()->text(), QStringLiteral("0 MB"));
  EXPECT_FALSE(w.control().using_tag().has_value());
  test::save_shot(&w, "dashboard_disconnected");
}

TEST(Connection, WithoutAStoredNodeTheAutomaticGroupChooses) {
  // No selection, and a selection whose node was deleted: both connect in automatic mode.
  for (const bool stale_selection : {false, true}) {
    WindowFixture f([&](Json& p) {
      p["proxies"] = Json::array({node(ID, "新加坡 <b>03</b>")});
      if (stale_selection) p["selected"] = "ffffffffffff";
    });
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      f.backend->core->proxies = Json{{"select", {{"now", "auto"}}},
                                      {"auto", {{"now", "p-" + ID}}},
                                      {"p-" + ID, {{"history", Json::array({{{"delay", 88}}})}}}};
    }
    f.click_switch();
    ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
    EXPECT_TRUE(f.window->control().auto_mode());
    EXPECT_EQ(f.toast_text(), QStringLiteral("已连接（自动选择最快节点）"));
    EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：自动选择最快节点"));
    // 1200 ms later the group's choice and its last delay are shown, the name as plain text.
    ASSERT_TRUE(test::wait_for(
        [&] { return f.dash()->node_text() == QStringLiteral("当前节点：自动选择（新加坡 <b>03</b>）"); }));
    EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("88 ms"));
    EXPECT_EQ(f.window->control().using_tag(), "p-" + ID);
    std::lock_guard<std::mutex> l(f.backend->core->m);
    EXPECT_EQ(f.backend->core->selected, std::vector<std::string>{"auto"});
  }
}

TEST(Connection, AStartWithoutNodesShowsTheEngineMessage) {
  WindowFixture f;
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected() && f.backend->starts.load() == 1; }));
  EXPECT_EQ(f.toast_text(), QStringLiteral("还没有节点，请先添加或导入订阅"));
  EXPECT_FALSE(f.sw()->is_on());
  EXPECT_EQ(f.sw()->prog(), 0.0);
  EXPECT_TRUE(f.sw()->isEnabled());
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("未连接"));
}

// With the watchdog's restart switched off, a dead core ends the connection.
void without_restart(Json& p) {
  with_selected_node(p);
  p["settings"]["auto_restart_core"] = false;
}

TEST(Connection, CoreDeathIsReportedOnceAndTheProxyGoesOff) {
  WindowFixture f(without_restart);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  QSignalSpy died(&f.window->control(), &ConnectionController::core_died);
  f.backend->kill_core();
  f.window->control()._poll();
  f.window->control()._poll();
  EXPECT_EQ(died.count(), 1);
  EXPECT_TRUE(test::wait_for([&] { return f.backend->proxy_offs.load() == 1; }));
  EXPECT_EQ(f.toast_text(), QStringLiteral("核心已退出，已恢复直连"));
  EXPECT_FALSE(f.sw()->is_on());
  EXPECT_EQ(f.sw()->prog(), 0.0);  // snapped back, no animation
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("未连接"));
  EXPECT_EQ(f.window->tray_tooltip(), QStringLiteral("Orvane代理 · 未连接"));
  EXPECT_EQ(f.window->status_line()->text(), QStringLiteral("● 未连接"));
}

// The core can also end without dying by itself (ended by another part of the program): the poll
// sees it just the same, once.
TEST(Connection, ACoreGoneForAnyReasonIsHandledOnce) {
  WindowFixture f(without_restart);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  QSignalSpy died(&f.window->control(), &ConnectionController::core_died);
  f.backend->vanish();
  f.window->control()._poll();
  f.window->control()._poll();
  EXPECT_EQ(died.count(), 1);
  EXPECT_TRUE(test::wait_for([&] { return f.backend->proxy_offs.load() == 1; }));
  EXPECT_FALSE(f.sw()->is_on());
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("未连接"));
}

// The core runs but the system proxy could not be pointed at it: no plain "已连接".
TEST(Connection, AConnectWithoutTheSystemProxySaysSo) {
  for (const bool stored_node : {true, false}) {
    SCOPED_TRACE(stored_node ? "stored node" : "automatic");
    WindowFixture f([&](Json& p) {
      with_selected_node(p);
      if (!stored_node) p.erase("selected");
    });
    f.backend->proxy_error = "没有 GNOME 代理设置";
    f.click_switch();
    ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
    const QString expected =
        QStringLiteral("已连接，但未能设置系统代理：没有 GNOME 代理设置。可手动设置代理 127.0.0.1:2080");
    EXPECT_EQ(f.toast_text(), expected);
    // The state line stays short; the reason is in the smaller line under it.
    EXPECT_EQ(f.dash()->state_text(), QStringLiteral("已连接"));
    EXPECT_EQ(f.dash()->state_warning(),
              QStringLiteral("⚠ 未能设置系统代理：没有 GNOME 代理设置。可手动设置代理 127.0.0.1:2080"));
    const auto warns = app_logger::recent_buffer(QStringList{QStringLiteral("WARN")});
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns.back().message, expected);
    if (stored_node) test::save_shot(f.window.get(), "dashboard_connected_without_system_proxy");
  }
}

// What the node list's switch needs: a client of its own only while connected, and the node line
// and latency card of the node it switched to.
TEST(Connection, ANodeSwitchGetsItsOwnClientAndTheDashboardLines) {
  WindowFixture f(with_selected_node);
  ConnectionController& control = f.window->control();
  EXPECT_EQ(control.new_client(), nullptr);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  auto client = control.new_client();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->switch_to("p-0f0f0f0f0f0f"));
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    EXPECT_EQ(f.backend->core->selected.back(), "p-0f0f0f0f0f0f");
  }
  control.set_using("p-0f0f0f0f0f0f");
  control.show_node(QStringLiteral("日本 02"));
  control.show_latency(87);
  EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：日本 02"));
  EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("87 ms"));
  EXPECT_EQ(control.using_tag(), std::optional<std::string>("p-0f0f0f0f0f0f"));
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected(); }));
  EXPECT_EQ(control.new_client(), nullptr);
}

TEST(Connection, SpeedsAreNeverNegativeAcrossAReconnect) {
  WindowFixture f(with_selected_node);
  auto& control = f.window->control();
  std::vector<std::pair<double, double>> seen;
  QObject::connect(&control, &ConnectionController::speeds, [&](double dl, double ul, qint64 total) {
    if (total >= 0) seen.emplace_back(dl, ul);
  });
  const auto set_totals = [&](std::int64_t dl, std::int64_t ul) {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->totals = {dl, ul};
  };
  const auto tick = [&] {
    const size_t before = seen.size();
    control._poll();
    ASSERT_TRUE(test::wait_for([&] { return seen.size() > before; }));
  };
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  set_totals(50'000'000, 8'000'000);
  tick();
  set_totals(51'048'576, 8'102'400);
  tick();
  EXPECT_GT(seen.back().first, 0);
  EXPECT_EQ(f.dash()->card_tot()->text(), QStringLiteral("56.4 MB"));

  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected(); }));
  set_totals(2048, 1024);  // a new core counts from zero
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  tick();
  EXPECT_EQ(seen.back(), (std::pair<double, double>{0, 0}));
  set_totals(4096, 1024);
  tick();
  for (const auto& [dl, ul] : seen) {
    EXPECT_GE(dl, 0);
    EXPECT_GE(ul, 0);
  }
  EXPECT_EQ(f.dash()->card_down()->text().endsWith(QStringLiteral("/s")), true);
}

TEST(Connection, EveryFifthTickFollowsTheNodeTheCoreUses) {
  WindowFixture f(with_selected_node);
  auto& control = f.window->control();
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->proxies = Json{{"select", {{"now", "p-0f0f0f0f0f0f"}}}};
  }
  QSignalSpy marked(&control, &ConnectionController::using_changed);
  while (control.poll_count() % 5 != 4) control._poll();
  control._poll();
  ASSERT_TRUE(test::wait_for([&] { return control.using_tag() == std::optional<std::string>("p-0f0f0f0f0f0f"); }));
  EXPECT_EQ(marked.last().at(0).toString(), QStringLiteral("p-0f0f0f0f0f0f"));
  // Manual mode too: the node line names the node the core's selector uses.
  EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：日本 02"));
}

TEST(Connection, AutoConnectOnlyWithNodes) {
  {
    WindowFixture f([](Json& p) {
      with_selected_node(p);
      p["settings"]["auto_connect"] = true;
    });
    // About 300 ms after start, with no click.
    EXPECT_TRUE(test::wait_for([&] { return f.connected(); }, 5000));
    EXPECT_EQ(f.backend->starts.load(), 1);
  }
  {
    WindowFixture f([](Json& p) { p["settings"]["auto_connect"] = true; });
    EXPECT_FALSE(test::wait_for([&] { return f.backend->starts.load() > 0; }, 1500));
    EXPECT_TRUE(f.disconnected());
  }
}

// The watchdog's budget: three tries within two minutes, each after a longer pause; a try leaves
// the window after two minutes.
TEST(Watchdog, RestartBudgetAllowsThreeTriesWithinTwoMinutes) {
  RestartBudget budget(100);
  struct Step {
    std::int64_t at_ms;
    int number;  // 0: no try left
    int pause_ms;
  };
  const Step steps[] = {
      {0, 1, 100}, {1000, 2, 300}, {5000, 3, 600}, {60000, 0, 0}, {119999, 0, 0}, {120000, 3, 600}, {120500, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    const auto next = budget.take(step.at_ms);
    ASSERT_EQ(next.has_value(), step.number != 0);
    if (!next) continue;
    EXPECT_EQ(next->number, step.number);
    EXPECT_EQ(next->pause_ms, step.pause_ms);
  }
  budget.reset();
  EXPECT_EQ(budget.take(122000)->number, 1);
}

// Hung or not, from the watchdog's questions alone. Times are ms on the asking thread's clock.
TEST(Watchdog, OnlyUnansweredQuestionsMakeAHang) {
  struct Question {
    std::int64_t asked, ended;
    bool answered;
  };
  struct Case {
    const char* what;
    std::vector<Question> questions;
    bool hung;
  };
  const Case cases[] = {
      // The window was busy for a minute: nothing was asked meanwhile, the next question is answered.
      {"a long pause of the window", {{0, 3, true}, {60000, 60003, true}}, false},
      {"a controller that stopped answering", {{0, 2000, false}, {3000, 5000, false}}, true},
      {"refused at once, for five seconds",
       {{0, 1, false},
        {1000, 1001, false},
        {2000, 2001, false},
        {3000, 3001, false},
        {4000, 4001, false},
        {5000, 5001, false}},
       true},
      {"not yet five seconds", {{0, 2000, false}, {2900, 4900, false}}, false},
      // A question that straddles a sleep of the machine cannot decide alone.
      {"one question across a sleep", {{0, 3600000, false}}, false},
      {"an answer ends the run", {{0, 2000, false}, {3000, 3010, true}, {4000, 6000, false}}, false},
      {"a slow but answering core", {{0, 1900, true}, {2000, 3900, true}, {4000, 5900, true}}, false},
  };
  for (const Case& c : cases) {
    HangWatch watch;
    for (const Question& q : c.questions) {
      if (q.answered)
        watch.answered();
      else
        watch.unanswered(q.asked, q.ended);
    }
    EXPECT_EQ(watch.hung(), c.hung) << c.what;
  }
}

// Watchdog tests: the pauses before each try are cut to nothing.
class WatchdogWindow : public ::testing::Test {
 protected:
  WatchdogWindow() { test::set_env("ORVANE_RESTART_PAUSE_MS", "0"); }
  ~WatchdogWindow() override { test::unset_env("ORVANE_RESTART_PAUSE_MS"); }
};

// A core that dies is started again with the same profile: the dashboard says so while it comes
// back, and the connection is live again afterwards.
TEST_F(WatchdogWindow, ADeadCoreIsStartedAgain) {
  WindowFixture f(with_selected_node);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  f.backend->hold();  // the restart's steps wait here, so the dashboard can be read meanwhile
  f.backend->kill_core();
  f.window->control()._poll();
  EXPECT_EQ(f.window->control().state(), ConnectionController::State::connecting);
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("核心异常，正在重新连接（第 1 次）…"));
  EXPECT_FALSE(f.window->control().connected());
  f.backend->release();
  ASSERT_TRUE(test::wait_for([&] { return f.connected() && !f.window->control().worker_running(); }));
  EXPECT_EQ(f.backend->starts.load(), 2);
  EXPECT_GE(f.backend->stops.load(), 1);  // what was left of the core was stopped first (proxy off)
  EXPECT_EQ(f.window->control().restart_try(), 0);
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("已连接"));
  // A connection the watchdog brought back is watched like any other.
  f.backend->kill_core();
  f.window->control()._poll();
  ASSERT_TRUE(test::wait_for([&] { return f.connected() && f.backend->starts.load() == 3; }));
}

// A core whose controller stops answering counts as hung after a few seconds: it is stopped and
// started again.
TEST_F(WatchdogWindow, AHungCoreIsStartedAgain) {
  WindowFixture f(with_selected_node);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->deaf = true;
  }
  // The one-second poll sees no answer for HANG_MS and restarts.
  ASSERT_TRUE(test::wait_for([&] { return f.backend->starts.load() == 2; }, 20000));
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->deaf = false;
  }
  ASSERT_TRUE(test::wait_for([&] { return f.connected() && !f.window->control().worker_running(); }));
  EXPECT_GE(f.backend->stops.load(), 1);
}

// A core that fails at every start: three tries, then the window is disconnected with the core's
// last words, and nothing is left running.
TEST_F(WatchdogWindow, ThreeFailedTriesEndTheConnection) {
  WindowFixture f(with_selected_node);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  QSignalSpy died(&f.window->control(), &ConnectionController::core_died);
  f.backend->fail_starts = true;
  f.backend->kill_core();
  f.window->control()._poll();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected() && died.count() == 1; }, 10000));
  EXPECT_EQ(f.backend->starts.load(), 1 + RestartBudget::MAX_TRIES);
  EXPECT_FALSE(f.backend->running());
  EXPECT_EQ(f.toast_text(),
            QStringLiteral("核心异常，已断开连接并恢复直连：核心启动失败：FATAL[0000] start service: boom"));
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("未连接"));
  EXPECT_FALSE(f.sw()->is_on());
  // The user connects again: a new count of tries.
  f.backend->fail_starts = false;
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  f.backend->kill_core();
  f.window->control()._poll();
  ASSERT_TRUE(test::wait_for([&] { return f.connected() && f.backend->starts.load() == 6; }));
}

// With the setting off a hung core is not left "connected": the connection ends.
TEST_F(WatchdogWindow, WithoutRestartAHungCoreEndsTheConnection) {
  WindowFixture f(without_restart);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->deaf = true;
  }
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected(); }, 20000));
  EXPECT_EQ(f.backend->starts.load(), 1);
  EXPECT_FALSE(f.backend->running());
}

#ifndef _WIN32
// A message bus of the test's own standing in for the system bus, so that the resume watch is set
// up as on a desktop (logind's signal itself never comes; the test hands the watch its resume).
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    _daemon.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!_daemon.waitForStarted(10000)) return;
    while (_address.isEmpty() && _daemon.waitForReadyRead(10000))
      _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    if (!_address.isEmpty()) test::set_env("DBUS_SYSTEM_BUS_ADDRESS", _address.toStdString());
  }
  ~PrivateSystemBus() {
    test::unset_env("DBUS_SYSTEM_BUS_ADDRESS");
    _daemon.kill();
    _daemon.waitForFinished(10000);
  }
  bool ok() const { return !_address.isEmpty(); }

 private:
  QProcess _daemon;
  QString _address;
};
#endif

bool logged(const QString& text) {
  const auto entries = app_logger::recent_buffer();
  return std::any_of(entries.begin(), entries.end(), [&](const app_logger::Entry& e) { return e.message == text; });
}

// After a resume from sleep the connection waits for the network, then asks the core's controller
// and tests the node in use through the core: a core that passes is left alone, one that fails
// either check is started again, once.
TEST_F(WatchdogWindow, AResumeChecksTheCoreAndTheNodeThenRestartsOnlyAFailingCore) {
#ifndef _WIN32
  PrivateSystemBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
#endif
  WindowFixture f(with_selected_node);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  struct Case {
    const char* what;
    bool deaf;
    std::optional<int> delay;
    const char* verdict;
    int starts;  // after the check
  };
  const Case cases[] = {
      {"a core that works", false, 42, "唤醒后检查通过：核心与当前节点正常", 1},
      {"a node that no longer answers", false, std::nullopt, "唤醒后当前节点经核心测试失败", 2},
      {"a deaf controller", true, 42, "唤醒后核心控制接口无响应", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_logger::_clear_buffer();
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      f.backend->core->deaf = c.deaf;
      f.backend->core->delay = c.delay;
    }
    ASSERT_EQ(deliver_resume_for_tests(), 1);
    ASSERT_TRUE(test::wait_for([&] { return logged(QString::fromUtf8(c.verdict)); }, 60000));
    // The network was looked at before the core was asked.
    EXPECT_TRUE(logged(QStringLiteral("系统已从休眠中唤醒，等待网络恢复后检查核心")));
    const auto entries = app_logger::recent_buffer();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const app_logger::Entry& e) {
      return e.message.startsWith(QStringLiteral("网络已恢复")) || e.message.startsWith(QStringLiteral("等待网络超时"));
    }));
    ASSERT_TRUE(test::wait_for([&] { return f.backend->starts.load() == c.starts; }));
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      f.backend->core->deaf = false;
      f.backend->core->delay = 42;
    }
    ASSERT_TRUE(test::wait_for([&] { return f.connected() && !f.window->control().worker_running(); }));
    EXPECT_EQ(f.backend->starts.load(), c.starts);
  }
}

// The session ends while connected (a log-off that is then cancelled): the core is stopped
// properly and the window is disconnected; the poll afterwards reports no dead core.
TEST(Connection, ASessionEndStopsTheCoreWithoutACoreDeath) {
  WindowFixture f(with_selected_node);
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  QSignalSpy died(&f.window->control(), &ConnectionController::core_died);
  f.window->control().stop_for_session_end();
  EXPECT_FALSE(f.backend->running());
  EXPECT_TRUE(f.disconnected());
  f.window->control()._poll();
  EXPECT_EQ(died.count(), 0);
  EXPECT_NE(f.toast_text(), QStringLiteral("核心已退出，已恢复直连"));
  EXPECT_EQ(f.backend->starts.load(), 1);
}

}  // namespace
}  // namespace orvane
