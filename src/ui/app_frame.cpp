#include "ui/app_frame.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "engine/engine.h"
#include "log/app_logger.h"
#include "platform/fatal_handler.h"
#include "platform/files.h"
#include "platform/system_proxy.h"
#include "ui/hand_cursor.h"
#include "ui/main_window.h"

namespace orvane {
namespace {

std::atomic<MainWindow*> g_window{nullptr};

// One slow window's broadcast time-out and a little more.
constexpr std::chrono::milliseconds QUIT_BROADCAST_WAIT{4500};

// An entry in the event log at the given level ("WARN", "ERROR", ...).
void log_entry(const char* level, const QString& text) {
  const QLatin1String name(level);
  if (name == QLatin1String("ERROR"))
    app_logger::error(text);
  else if (name == QLatin1String("WARN"))
    app_logger::warn(text);
  else
    app_logger::write(QString(name), text);
}

void on_fatal(const std::string& report) {
  try {
    log_entry("ERROR", _fatal_entry_text(report));
  } catch (...) {
  }
  try {
    restore_direct();
  } catch (...) {
  }
}

}  // namespace

void recover_proxy_on_startup() {
  try {
    set_kept_proxy_file(data_dir() / KEPT_PROXY_FILE);
    // A local proxy that nothing listens on, switched off now or when a connection would otherwise
    // keep it as the user's, is named in the event log.
    set_dead_proxy_observer([](const std::string& server) {
      log_entry("WARN", QStringLiteral("系统代理 %1 指向的本地端口无程序监听，不为任何程序服务，已关闭该系统代理")
                            .arg(QString::fromStdString(server)));
    });
    // The proxy on record still in effect with no client connected is the leftover of a crash: the
    // user's kept setting goes back (or the proxy off). Any other proxy is left alone, and of a
    // record whose proxy the user has replaced since only what was taken from them goes back.
    const bool leftover = system_proxy_is_ours();
    // Released first: the entry needs the data folder, which may be slow or fail.
    const bool released = release_system_proxy().ok();
    if (leftover) {
      log_entry("WARN", QStringLiteral("检测到上次未正常退出，系统代理仍指向本地核心，已自动恢复直连网络"));
      if (!released) (void)set_system_proxy(false, 0);
    }
    // With no record (an older build's crash, a lost kept file) a leftover is not recognised as
    // ours; a local proxy that serves no one is switched off all the same. One with a listener is
    // the user's and stays.
    (void)switch_off_dead_local_proxy();
  } catch (...) {
    switch_system_proxy_off();
  }
}

void set_recovery_window(MainWindow* window) { g_window.store(window); }

void restore_direct() {
  // The window's engine: proxy off, then its core killed (no allocation, no lock, so this is safe in
  // the last-chance handler too). Then the direct switch-off, in case the engine's failed.
  Engine::emergency_stop_current();
  // After a fault the prepared path has released the proxy already, in a process of its own (Linux)
  // whose writes this process may not have seen yet: releasing again here could undo its work.
  if (!proxy_released_on_fault()) switch_system_proxy_off();
}

QString _fatal_entry_text(const std::string& report) {
  const QString full = QString::fromUtf8(report.data(), static_cast<qsizetype>(report.size()));
  return QStringLiteral("程序发生未捕获异常：") + full.right(1800);
}

void install_last_chance_handler() {
  // The core dies on the fault path too, and the engine's own switch-off is the allocation-free one.
  Engine::set_emergency_proxy_off(&emergency_proxy_off);
  (void)add_emergency_action(&Engine::emergency_stop_current);
  install_fatal_handler(&on_fatal);
}

void finish_proxy_notifications() {
  try {
    wait_for_proxy_notifications(QUIT_BROADCAST_WAIT);
  } catch (...) {
  }
}

bool AllHandCursor::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (wants_hand_cursor(widget)) widget->setCursor(Qt::PointingHandCursor);
  }
  return false;
}

}  // namespace orvane
