// The dashboard tells what is true: a connection without the system proxy keeps a short state line
// with the reason under it, a dead core leaves no speed beside "未连接", the network check and the
// port note use the port the running core listens on, and a failed start is a warning in the log.
// With the fake core; screenshots in both themes.
#include <gtest/gtest.h>

#include <QLabel>

#include "log/app_logger.h"
#include "support/qtest_compat.h"
#include "ui/netcheck_dialog.h"
#include "window_fixture.h"

namespace orvane {
namespace {

using test::node;
using test::WindowFixture;

void with_selected_node(Json& p) {
  p["proxies"] = Json::array({node("a1b2c3d4e5f6", "香港 01")});
  p["selected"] = "a1b2c3d4e5f6";
}

void dashboard_shots(WindowFixture& f, const std::string& name) {
  for (const char* theme : {"light", "dark"}) {
    f.window->_apply_theme(QLatin1String(theme));
    QCoreApplication::processEvents();
    test::save_shot(f.window.get(), name + "_" + theme);
  }
  f.window->_apply_theme(QStringLiteral("light"));
}

// The label showing `text`, or null.
QLabel* label_showing(QWidget* root, const QString& text) {
  for (QLabel* l : root->findChildren<QLabel*>())
    if (l->text() == text && l->isVisible()) return l;
  return nullptr;
}

// The platform's reason is long (a Chinese sentence and its detail): it wraps in a smaller line of
// its own, and the state line stays one short line.
TEST(Dashboard, AConnectionWithoutTheSystemProxyKeepsTheStateLineShort) {
  WindowFixture f(with_selected_node);
  f.backend->proxy_error = "GNOME 代理设置没有保留写入的值（写入后读回的不是所写的值）";
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("已连接"));
  const QString warning = QStringLiteral(
      "⚠ 未能设置系统代理：GNOME 代理设置没有保留写入的值（写入后读回的不是所写的值）。可手动设置代理 127.0.0.1:2080");
  EXPECT_EQ(f.dash()->state_warning(), warning);
  QLabel* state = label_showing(f.dash(), QStringLiteral("已连接"));
  QLabel* line = label_showing(f.dash(), warning);
  ASSERT_NE(state, nullptr);
  ASSERT_NE(line, nullptr);
  EXPECT_LT(state->height(), 2 * state->fontMetrics().height());           // one line
  EXPECT_LT(line->fontMetrics().height(), state->fontMetrics().height());  // smaller
  EXPECT_GE(line->height(), line->heightForWidth(line->width()));          // nothing cut off
  EXPECT_LE(f.window->width(), 1120);                                      // the window did not grow
  ASSERT_TRUE(test::wait_for([&] { return f.sw()->prog() == 1.0; }));      // the knob has slid over
  dashboard_shots(f, "dashboard_connected_proxy_warning");

  // A disconnect takes the warning away; a clean connect has none.
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected(); }));
  EXPECT_EQ(f.dash()->state_warning(), QString());
  f.backend->proxy_error.reset();
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  EXPECT_EQ(f.dash()->state_warning(), QString());
}

TEST(Dashboard, ADeadCoreLeavesNoSpeedBesideTheStateLine) {
  // The watchdog's restart is tested apart: here the dead core ends the connection.
  WindowFixture f([](Json& p) {
    with_selected_node(p);
    p["settings"]["auto_restart_core"] = false;
  });
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  ConnectionController& control = f.window->control();
  int readings = 0;
  QObject::connect(&control, &ConnectionController::speeds, f.dash(), [&] { ++readings; });
  for (const std::int64_t bytes : {1000000, 3000000}) {
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      f.backend->core->totals = {bytes, bytes / 2};
    }
    const int before = readings;
    control._poll();
    ASSERT_TRUE(test::wait_for([&] { return readings > before; }));
  }
  ASSERT_NE(f.dash()->card_down()->text(), QStringLiteral("0 KB/s"));
  ASSERT_NE(f.dash()->card_up()->text(), QStringLiteral("0 KB/s"));

  f.backend->kill_core();
  control._poll();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected(); }));
  EXPECT_EQ(f.dash()->state_text(), QStringLiteral("未连接"));
  EXPECT_EQ(f.dash()->card_down()->text(), QStringLiteral("0 KB/s"));
  EXPECT_EQ(f.dash()->card_up()->text(), QStringLiteral("0 KB/s"));
  dashboard_shots(f, "dashboard_after_core_death");
}

// The core listens on its port while the setting says another (changed since it started): the
// network check and the note beside a connection without the system proxy name the core's.
TEST(Dashboard, TheNetworkCheckProbesThePortTheCoreListensOn) {
  WindowFixture f([](Json& p) {
    with_selected_node(p);
    p["settings"]["mixed_port"] = 7777;
    p["settings"]["sys_proxy"] = false;
  });
  EXPECT_EQ(f.window->local_proxy_port(), 7777);  // not connected: the setting's
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  EXPECT_EQ(f.window->local_proxy_port(), 2080);
  EXPECT_EQ(f.dash()->proxy_note(), QStringLiteral("未设置系统代理：需要代理的程序请手动使用 127.0.0.1:2080"));
  int probed = 0;
  test::on_next_modal([&](QDialog* dialog) {
    if (auto* check = qobject_cast<NetCheckDialog*>(dialog)) probed = check->port();
    dialog->reject();
  });
  QTest::mouseClick(f.dash()->netcheck_button(), Qt::LeftButton);
  EXPECT_EQ(probed, 2080);
}

TEST(Dashboard, AFailedStartIsAWarning) {
  WindowFixture f;  // no nodes: the start fails
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.disconnected() && f.backend->starts.load() == 1; }));
  const auto warns = app_logger::recent_buffer(QStringList{QStringLiteral("WARN"), QStringLiteral("ERROR")});
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns.back().message, QStringLiteral("启动失败：还没有节点，请先添加或导入订阅"));
}

}  // namespace
}  // namespace orvane
