#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>

#include "support/desktop_settings.h"
#include "support/test_support.h"
#include "ui/app_frame.h"
#include "ui/main_window.h"

namespace orvane {
namespace {

TEST(RecoverProxyOnStartup, TurnsOffOnlyALocalProxyThatIsOn) {
  struct Case {
    const char* host;
    const char* mode_before;
    const char* mode_after;
  };
  const Case cases[] = {
      {"127.0.0.1", "'manual'", "'none'"},  {"localhost", "'manual'", "'none'"},
      {"127.0.0.2", "'manual'", "'none'"},  {"proxy.corp.example", "'manual'", "'manual'"},
      {"10.0.0.1", "'manual'", "'manual'"}, {"127.0.0.1", "'none'", "'none'"},
  };
  for (const auto& c : cases) {
    test::set_manual_proxy(c.host, 2080);
    test::shell(std::string("gsettings set org.gnome.system.proxy mode ") + c.mode_before);
    // In a fresh child each time: a process caches the settings it has read, and the store is
    // changed from outside between the cases.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      recover_proxy_on_startup();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(test::proxy_mode(), c.mode_after) << c.host << " " << c.mode_before;
  }
}

TEST(FatalEntry, KeepsThePrefixAndTheLast1800Characters) {
  const std::string head(5000, 'a');
  const std::string tail = "std::runtime_error: 坏了";
  const QString text = _fatal_entry_text(head + tail);
  EXPECT_TRUE(text.startsWith(QStringLiteral("程序发生未捕获异常：")));
  const QString report = text.mid(QStringLiteral("程序发生未捕获异常：").size());
  EXPECT_EQ(report.size(), 1800);
  EXPECT_TRUE(report.endsWith(QString::fromStdString(tail)));
  EXPECT_EQ(_fatal_entry_text("short").size(), QStringLiteral("程序发生未捕获异常：short").size());
}

TEST(HandCursor, ButtonsShownGetThePointingHand) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  AllHandCursor filter;
  app.installEventFilter(&filter);
  QWidget window;
  auto* button = new QPushButton(QStringLiteral("连接"), &window);
  auto* other = new QWidget(&window);
  window.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_NE(other->cursor().shape(), Qt::PointingHandCursor);
}

TEST(MainWindowShell, OpensOnTheDirectConnectionAndShows) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  test::set_manual_proxy("127.0.0.1", 7890);
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  MainWindow window;
  window.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(test::proxy_mode(), "'none'");
  EXPECT_EQ(window.windowTitle(), APP_NAME);
  const auto shot = test::screenshot_dir() / "main_window.png";
  EXPECT_TRUE(window.grab().save(QString::fromStdString(test::path_utf8(shot))));
}

}  // namespace
}  // namespace orvane
