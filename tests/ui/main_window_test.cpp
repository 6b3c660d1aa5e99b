// The shell: pages and navigation, themes, minimise and close with and without a tray, the quit
// sequence, and screenshots of every page in both themes.
#include <gtest/gtest.h>

#include <QPushButton>

#include "support/desktop_settings.h"
#include "ui/pages/about_page.h"
#include "ui/pages/titled_page.h"
#include "ui/theme.h"
#include "ui/title_bar.h"
#include "ui/widgets/traffic_chart.h"
#include "window_fixture.h"

namespace orvane {
namespace {

using test::WindowFixture;

const char* const KEYS[] = {"dash", "nodes", "subs", "rules", "logs", "settings", "about"};

TEST(MainWindowShell, PagesNavigationAndTheirTitles) {
  WindowFixture f;
  MainWindow& w = *f.window;
  EXPECT_EQ(w.windowTitle(), APP_NAME);
  EXPECT_EQ(w.size(), QSize(1120, 740));
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w.current_page(), QStringLiteral("dash"));
  const char* const labels[] = {"◈  仪表盘", "◉  节点", "⟳  订阅", "⚖  规则", "📄  日志", "⚙  设置", "ⓘ  关于"};
  const char* const titles[] = {nullptr, "节点列表", "订阅管理", "分流规则", "运行日志", "设置", "关于"};
  for (int i = 0; i < 7; ++i) {
    QPushButton* b = w.nav_button(QLatin1String(KEYS[i]));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text(), QString::fromUtf8(labels[i]));
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(b, Qt::LeftButton);
    QTest::mouseClick(b, Qt::LeftButton);  // the current page's button stays checked
    EXPECT_EQ(w.current_page(), QLatin1String(KEYS[i]));
    for (int j = 0; j < 7; ++j) EXPECT_EQ(w.nav_button(QLatin1String(KEYS[j]))->isChecked(), i == j);
    if (titles[i]) {
      auto* page = qobject_cast<TitledPage*>(w.stack()->currentWidget());
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->title(), QString::fromUtf8(titles[i]));
    }
  }
  EXPECT_EQ(w.status_line()->text(), QStringLiteral("● 未连接"));
  EXPECT_EQ(w.tray_tooltip(), QStringLiteral("Orvane代理 · 未连接"));
  EXPECT_EQ(w.tray_connect_text(), QStringLiteral("连接"));
  // The core's version arrives in the background and fills the about page.
  EXPECT_TRUE(
      test::wait_for([&] { return w.about_page()->core_version_text() == QStringLiteral("sing-box 1.14.1-test"); }));
}

TEST(MainWindowShell, ThemeRecoloursSwitchAndChartAndEveryPage) {
  WindowFixture f([](Json& p) { p["settings"]["theme"] = "dark"; });
  MainWindow& w = *f.window;
  EXPECT_EQ(w.theme_name(), QStringLiteral("dark"));
  EXPECT_EQ(f.sw()->accent(), theme::DARK.accent);
  EXPECT_EQ(f.sw()->track_off(), theme::DARK.border);
  EXPECT_EQ(f.dash()->chart()->ul_color(), theme::DARK.good);
  for (const char* name : {"light", "dark"}) {
    w._apply_theme(QLatin1String(name));
    EXPECT_EQ(f.sw()->accent(), theme::palette_named(QLatin1String(name)).accent);
    for (const char* key : KEYS) {
      w._goto(QLatin1String(key));
      test::save_shot(&w, std::string("page_") + key + "_" + name);
    }
  }
  w._goto(QStringLiteral("dash"));
}

TEST(MainWindowShell, MinimiseAndCloseHideToTheTray) {
  WindowFixture f;  // close_to_tray absent: closing hides
  MainWindow& w = *f.window;
  QTest::mouseClick(w.title_bar()->min_button(), Qt::LeftButton);
  EXPECT_TRUE(test::wait_for([&] { return !w.isVisible(); }));
  w._show_window();
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
  QTest::mouseClick(w.title_bar()->close_button(), Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.quitting());
  EXPECT_EQ(f.backend->stops.load(), 0);
}

TEST(MainWindowShell, WithoutATrayMinimiseAndCloseActAsForAnOrdinaryWindow) {
  WindowFixture f({}, /*tray=*/false);
  MainWindow& w = *f.window;
  EXPECT_FALSE(w.has_tray());
  w.showMinimized();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.isVisible());  // minimised, never hidden beyond reach
  w._show_window();
  w.close();  // closing quits
  EXPECT_TRUE(w.quitting());
  EXPECT_EQ(f.backend->stops.load(), 1);
}

TEST(MainWindowShell, CloseQuitsWhenCloseToTrayIsOff) {
  WindowFixture f([](Json& p) {
    p["proxies"] = Json::array({test::node("a1a1a1a1a1a1", "节点A")});
    p["settings"]["close_to_tray"] = false;
  });
  MainWindow& w = *f.window;
  f.click_switch();
  ASSERT_TRUE(test::wait_for([&] { return f.connected(); }));
  // A slow stop must not hold the quit beyond its bound.
  w.close();
  EXPECT_TRUE(w.quitting());
  EXPECT_FALSE(f.backend->running());
  EXPECT_EQ(f.backend->stops.load(), 1);
}

// A new window touches no proxy: a local one of the user's is theirs as much as a corporate one
// (start-up alone repairs a leftover of ours, by its record).
TEST(MainWindowShell, LeavesTheUsersOwnProxyAlone) {
  for (const char* host : {"127.0.0.1", "proxy.corp.example"}) {
    test::set_manual_proxy(host, 3128);
    WindowFixture f;
    EXPECT_EQ(test::proxy_mode(), "'manual'") << host;
  }
  test::set_no_proxy();
}

}  // namespace
}  // namespace orvane
