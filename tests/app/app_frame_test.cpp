#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "support/desktop_settings.h"
#include "support/tcp_listener.h"
#include "support/test_support.h"
#include "ui/app_frame.h"
#include "ui/main_window.h"

namespace orvane {
namespace {

// The event log of a data folder (all day files), or "".
std::string event_log(const std::filesystem::path& data) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs", ec))
    if (entry.path().filename().string().rfind("ov-", 0) == 0) text += test::file_bytes(entry.path());
  return text;
}

// The exact setting this program wrote, on record in the kept file, is a leftover: it gets the kept
// setting back. A local proxy that nothing listens on serves no one: it is switched off, named in a
// warning, with or without a record. A local proxy with a listener (a debugging proxy) is the
// user's like any other.
TEST(RecoverProxyOnStartup, RepairsTheProxyOnRecordAndLocalProxiesThatServeNoOne) {
  test::TcpListener tool;
  ASSERT_NE(tool.port(), 0);
  constexpr int LISTENING = -1;  // the tool's port
  constexpr int DEAD = 0;        // a port nothing listens on
  struct Case {
    const char* what;
    const char* host;
    int port;
    const char* mode_before;
    bool on_record;  // a kept file of a crashed client: ours was 127.0.0.1:2080
    const char* mode_after;
    bool named;  // the warning names the dead proxy
  };
  const Case cases[] = {
      {"ours, crashed", "127.0.0.1", 2080, "'manual'", true, "'none'", false},
      {"a dead local proxy, nothing on record", "127.0.0.1", DEAD, "'manual'", false, "'none'", true},
      {"a dead local proxy, another client's record", "127.0.0.1", DEAD, "'manual'", true, "'none'", true},
      {"localhost, nothing listens", "localhost", DEAD, "'manual'", false, "'none'", true},
      {"::1, nothing listens", "::1", DEAD, "'manual'", false, "'none'", true},
      {"a local tool, nothing on record", "127.0.0.1", LISTENING, "'manual'", false, "'manual'", false},
      {"a local tool, a record of another port", "127.0.0.1", LISTENING, "'manual'", true, "'manual'", false},
      {"localhost with a listener", "localhost", LISTENING, "'manual'", true, "'manual'", false},
      {"corporate", "proxy.corp.example", 3128, "'manual'", true, "'manual'", false},
      {"ours, switched off", "127.0.0.1", 2080, "'none'", true, "'none'", false},
      {"dead and switched off", "127.0.0.1", DEAD, "'none'", false, "'none'", false},
  };
  for (const auto& c : cases) {
    const int port = c.port == LISTENING ? tool.port() : c.port == DEAD ? _free_tcp_port() : c.port;
    test::set_manual_proxy(c.host, port);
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
    const std::string warning = "[WARN] 系统代理 " + std::string(c.host) + ":" + std::to_string(port) +
                                " 指向的本地端口无程序监听，不为任何程序服务，已关闭该系统代理";
    const std::string log = event_log(appdata.path() / "OrvaneProxy");
    EXPECT_EQ(log.find(warning) != std::string::npos, c.named) << c.what << "\n" << log;
  }
  test::shell("gsettings set org.gnome.system.proxy mode 'none'");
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
