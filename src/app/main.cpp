// Entry point. Three modes: "--guard <pid>" (no Qt, no window, no profile: wait for the client to end,
// then switch the system proxy off), "--diagnostics FILE.zip" (write the diagnostics bundle and end)
// and the normal client.
#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "platform/files.h"
#include "platform/guard.h"
#include "platform/process.h"
#include "platform/quit_signals.h"
#include "platform/system_proxy.h"
#include "common/paths.h"
#include "coremgr/core_cli.h"
#include "log/app_logger.h"
#include "ui/app_frame.h"
#include "ui/bundle_source.h"
#include "ui/main_window.h"
#include "ui/single_instance.h"

namespace {

bool spawn_guard() {
  const std::string exe = orvane::executable_path();
  if (exe.empty()) return false;
  const size_t slash = exe.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  // The kept setting's file too, so the guard can give the user's own proxy back.
  return orvane::spawn_detached({exe, orvane::GUARD_SWITCH, std::to_string(orvane::current_process_id()),
                                 orvane::path_to_utf8(orvane::kept_proxy_file())},
                                dir);
}

// "--quit" (the installer and the uninstaller): asks the running client to quit through its normal
// quit path and waits for it to end, then, with the lock its own, repairs a system proxy that a
// client which did not end cleanly left behind (the repair every start makes). Starts no client.
// Exit code 0 when no client runs any more, 1 when it did not answer, 2 when it had not ended in time.
constexpr const char* QUIT_SWITCH = "--quit";
constexpr int QUIT_WAIT_MS = 30000;

int quit_client(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  orvane::SingleInstance instance(orvane::app_dir());
  switch (instance.quit_running(QUIT_WAIT_MS)) {
    case orvane::SingleInstance::QuitResult::NoAnswer:
      return 1;
    case orvane::SingleInstance::QuitResult::StillRunning:
      return 2;
    case orvane::SingleInstance::QuitResult::NotRunning:
    case orvane::SingleInstance::QuitResult::Ended:
      break;
  }
  orvane::recover_proxy_on_startup();
  orvane::finish_proxy_notifications();
  return 0;
}

int run_client(int argc, char** argv) {
  // One client per user: a second start asks the running one to show its window and ends without
  // touching the system proxy or the ports.
  orvane::SingleInstance instance(orvane::app_dir());
  if (!instance.acquire()) {
    QCoreApplication app(argc, argv);
    (void)instance.notify_running();
    return 0;
  }
  orvane::recover_proxy_on_startup();
  // Early, so that a SIGTERM or Ctrl+C during start-up waits for the event loop instead of ending
  // the process where it stands.
  const int quit_fd = orvane::watch_quit_signals();
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
  QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
#endif
  QApplication app(argc, argv);
  orvane::net::global_init();  // once, before any thread sends a request
  QApplication::setApplicationName(orvane::APP_NAME);
  QApplication::setQuitOnLastWindowClosed(false);
  orvane::AllHandCursor hand_cursor;
  app.installEventFilter(&hand_cursor);
  // Before anything else can fail (the window's construction included), and before the guard exists.
  orvane::install_last_chance_handler();
  try {
    (void)spawn_guard();
  } catch (...) {
  }
  if (const QString icon = orvane::icon_path(); !icon.isEmpty()) QApplication::setWindowIcon(QIcon(icon));

  int rc = 0;
  {
    orvane::MainWindow window;
    orvane::set_recovery_window(&window);
    window.show_at_start();
    if (!instance.listen())
      orvane::app_logger::warn(QStringLiteral("无法监听单实例通道，再次启动时将不能唤出已运行的窗口"));
    QObject::connect(&instance, &orvane::SingleInstance::show_requested, &window, &orvane::MainWindow::_show_window);
    QObject::connect(&instance, &orvane::SingleInstance::quit_requested, &window, &orvane::MainWindow::_real_quit,
                     Qt::QueuedConnection);
    // A logout, `kill` or Ctrl+C runs the tray's quit sequence.
    std::unique_ptr<QSocketNotifier> quit_signal;
    if (quit_fd >= 0) {
      quit_signal = std::make_unique<QSocketNotifier>(quit_fd, QSocketNotifier::Read);
      QObject::connect(quit_signal.get(), &QSocketNotifier::activated, &window, [&window] {
        if (orvane::take_quit_request()) window._real_quit();
      });
    }
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &orvane::restore_direct);
    // The session ends: the core is stopped properly, so a log-off that is then cancelled leaves a
    // disconnected window, not a killed core.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [&window](QSessionManager&) {
      window.control().stop_for_session_end();
      orvane::restore_direct();
    });
    rc = QApplication::exec();
    orvane::set_recovery_window(nullptr);
  }
  // The switch-off's broadcast goes to every top-level window: wait for it once ours is gone.
  orvane::finish_proxy_notifications();
  return rc;
}

constexpr const char* DIAGNOSTICS_SWITCH = "--diagnostics";

// "--diagnostics FILE.zip": the diagnostics bundle without the window, for when the window does not
// start. It leaves a running client alone (no single-instance check or signal) and changes nothing
// on the machine (no guard, no system proxy repair). Exit code 0 once the file is written;
// otherwise one line on standard error.
int run_diagnostics(int argc, char** argv) {
  std::vector<std::string> args;
  try {
    args = orvane::utf8_arguments(argc, argv);
  } catch (...) {
  }
  if (args.size() != 3 || args[2].empty()) {
    std::fputs("用法：OrvaneProxy --diagnostics 文件.zip\n", stderr);
    return 2;
  }
  const auto written = orvane::write_bundle_from_files(QString::fromStdString(args[2]));
  if (!written) {
    QString error = QStringLiteral("导出诊断信息失败：") + QString::fromStdString(written.error());
    error.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    std::fputs((error.toStdString() + "\n").c_str(), stderr);
    return 1;
  }
  std::fputs(("诊断信息已导出：" + written->toStdString() + "\n").c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], DIAGNOSTICS_SWITCH) == 0) return run_diagnostics(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], orvane::GUARD_SWITCH) == 0) {
    // "--guard PID [KEPT]" (older clients give no KEPT). The path in UTF-8 whatever the code page.
    std::string kept;
    try {
      const std::vector<std::string> args = orvane::utf8_arguments(argc, argv);
      if (args.size() >= 4) kept = args[3];
    } catch (...) {
    }
    return orvane::guard_main(argv[2], kept.c_str());
  }
  if (argc == 2 && std::strcmp(argv[1], QUIT_SWITCH) == 0) return quit_client(argc, argv);
  // "--install-core" / "--core-version": the core manager without the window.
  if (argc >= 2) {
    try {
      if (const auto args = orvane::utf8_arguments(argc, argv); orvane::coremgr::is_core_command(args))
        return orvane::coremgr::core_command_main(args);
    } catch (...) {
      return 1;
    }
  }
  return run_client(argc, argv);
}
