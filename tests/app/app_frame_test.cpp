#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "platform/system_proxy.h"
#include "support/desktop_settings.h"
#include "support/test_support.h"
#include "ui/app_frame.h"
#include "ui/main_window.h"

namespace orvane {
namespace {

// Only the exact setting this program wrote, on record in the kept file, is a leftover: it gets the
// kept setting back. A local proxy of the user's (a debugging proxy) is theirs like any other.
TEST(RecoverProxyOnStartup, RepairsOnlyTheProxyOnRecord) {
  struct Case {
    const char* what;
    const char* host;
    int port;
    const char* mode_before;
    bool on_record;  // a kept file of a crashed client: ours was 127.0.0.1:2080
    const char* mode_after;
  };
  const Case cases[] = {
      {"ours, crashed", "127.0.0.1", 2080, "'manual'", true, "'none'"},
      {"a local tool, nothing on record", "127.0.0.1", 2080, "'manual'", false, "'manual'"},
      {"a local tool on another port", "127.0.0.1", 8888, "'manual'", true, "'manual'"},
      {"localhost", "localhost", 2080, "'manual'", true, "'manual'"},
      {"corporate", "proxy.corp.example", 3128, "'manual'", true, "'manual'"},
      {"ours, switched off", "127.0.0.1", 2080, "'none'", true, "'none'"},
  };
  for (const auto& c : cases) {
    test::set_manual_proxy(c.host, c.port);
    test::shell(std::string("gsettings set org.gnome.system.proxy mode ") + c.mode_before);
    test::TempDir appdata("recover");
    const auto kept = appdata.path() / "OrvaneProxy" / KEPT_PROXY_FILE;
    std::filesystem::create_directories(kept.parent_path());
    if (c.on_record) {
      const ProxySetting user{{{"mode", "none"}}};
      std::ofstream(kept, std::ios::binary) << format_kept_proxy({2147483000, "127.0.0.1:2080", user});
    }
    // In a fresh child each time: a process caches the settings it has read, and the store is
    // changed from outside between the cases.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("APPDATA", appdata.str().c_str(), 1);
      recover_proxy_on_startup();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(test::proxy_mode(), c.mode_after) << c.what;
    EXPECT_FALSE(std::filesystem::exists(kept)) << c.what;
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

// A new window leaves a local proxy of the user's alone: only start-up repairs, and only ours.
TEST(MainWindowShell, LeavesAUsersLocalProxyAloneAndShows) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  test::set_manual_proxy("127.0.0.1", 7890);
  int argc = 1;
  char name[] = "app_tests";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  MainWindow window;
  window.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(test::proxy_mode(), "'manual'");
  EXPECT_EQ(window.windowTitle(), APP_NAME);
  const auto shot = test::screenshot_dir() / "main_window.png";
  EXPECT_TRUE(window.grab().save(QString::fromStdString(test::path_utf8(shot))));
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
}

}  // namespace
}  // namespace orvane
