// What a new user reads on the pages: the subscriptions page without a subscription, the about page
// without a core, the settings page naming the system proxy of the platform it runs on.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "support/qtest_compat.h"
#include "ui/engine_backend.h"
#include "ui/pages/about_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/subs_page.h"
#include "ui/subs/sub_table.h"
#include "window_fixture.h"

namespace orvane {
namespace {

using test::WindowFixture;

// Checks the wording a user meets on three pages, each test on a main window of its own from
// WindowFixture. The subscriptions test begins with an empty page, then puts a subscription in the
// store and refreshes; the about test swaps a found core version for an empty one; the settings
// test picks the expected label by the platform of the build. The picture helper goes through both
// themes and ends on light, so the checks that follow it run in the light theme.
void page_shots(WindowFixture& f, const std::string& name) {
  for (const char* theme : {"light", "dark"}) {
    f.window->_apply_theme(QLatin1String(theme));
    QCoreApplication::processEvents();
    test::save_shot(f.window.get(), name + "_" + theme);
  }
  f.window->_apply_theme(QStringLiteral("light"));
}

TEST(SubsPage, WithoutASubscriptionShowsALineAndTheWayToAddOne) {
  WindowFixture f;
  f.window->_goto(QStringLiteral("subs"));
  SubsPage* page = f.window->subs_page();
  ASSERT_TRUE(page->empty_state()->isVisible());
  EXPECT_FALSE(page->table()->isVisible());
  QLabel* line = nullptr;
  for (QLabel* l : page->empty_state()->findChildren<QLabel*>())
    if (l->text().startsWith(QStringLiteral("还没有订阅"))) line = l;
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisible());
  EXPECT_EQ(page->empty_add_button()->text(), QStringLiteral("＋ 添加订阅"));
  page_shots(f, "subs_empty");
  QString title;
  // The handler has to be in place before the click: a modal dialog holds up its caller until it
  // is closed, so the title is taken and the dialog rejected from inside it.
  test::on_next_modal([&](QDialog* dialog) {
    title = dialog->windowTitle();
    dialog->reject();
  });
  QTest::mouseClick(page->empty_add_button(), Qt::LeftButton);
  EXPECT_EQ(title, QStringLiteral("添加订阅"));

  // A subscription in the profile: the table again.
  f.window->store().data()["subscriptions"] =
      Json::array({Json{{"id", "s1"}, {"name", "机场"}, {"url", "https://sub.example/s"}, {"nodes", Json::array()}}});
  // The subscription was written straight into the store's data, so the page is told to read it
  // again.
  page->refresh_subs();
  EXPECT_FALSE(page->empty_state()->isVisible());
  EXPECT_TRUE(page->table()->isVisible());
}

TEST(AboutPage, WithoutACoreSaysSo) {
  // The version question of a core that is not there gives nothing to show as a version.
  EXPECT_EQ(query_core_version(QStringLiteral("/nonexistent/orvane/sing-box")), "");
  WindowFixture f;
  AboutPage* about = f.window->about_page();
  // The version comes in some time after the window opens. Waiting for it first keeps a late
  // answer from replacing the empty version set on the next line.
  ASSERT_TRUE(test::wait_for([&] { return about->core_version_text() == QStringLiteral("sing-box 1.14.1-test"); }));
  about->set_core_version(QString());
  EXPECT_EQ(about->core_version_text(), QStringLiteral("未找到核心"));
  EXPECT_TRUE(about->core_line_text().startsWith(QStringLiteral("核心：未找到核心")));
  EXPECT_FALSE(about->core_line_text().contains(QStringLiteral("sing-box")));
}

TEST(SettingsPage, NamesThePlatformsSystemProxy) {
  WindowFixture f;
  f.window->_goto(QStringLiteral("settings"));
  page_shots(f, "settings");
  QCheckBox* box = f.window->settings_page()->box(QStringLiteral("sys_proxy"));
  ASSERT_NE(box, nullptr);
#ifdef _WIN32
  EXPECT_EQ(box->text(), QStringLiteral("启动时自动设置 Windows 系统代理"));
#else
  EXPECT_EQ(box->text(), QStringLiteral("启动时自动设置系统代理（GNOME 网络代理）"));
  // A widget that is neither a button nor a label leaves the text empty and passes; the message
  // prints the offending text.
  for (QWidget* w : f.window->settings_page()->findChildren<QWidget*>()) {
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << text.toStdString();
  }
#endif
}

}  // namespace
}  // namespace orvane
