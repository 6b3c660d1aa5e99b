#include "ui/app_frame.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPointer>
#include <atomic>
#include <cstdio>

#include "engine/engine.h"
#include "log/app_logger.h"
#include "platform/fatal_handler.h"
#include "platform/system_proxy.h"
#include "ui/main_window.h"

namespace orvane {
namespace {

std::atomic<MainWindow*> g_window{nullptr};

void proxy_off_ignoring_failure() noexcept {
  try {
    (void)set_system_proxy(false, 0);
  } catch (...) {
  }
}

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
    const auto [enable, server] = read_system_proxy();
    if (enable && is_local_proxy(server)) {
      log_entry("WARN", QStringLiteral("检测到上次未正常退出，系统代理仍指向本地核心，已自动恢复直连网络"));
      if (!set_system_proxy(false, 0)) proxy_off_ignoring_failure();
    }
  } catch (...) {
    proxy_off_ignoring_failure();
  }
}

void set_recovery_window(MainWindow* window) { g_window.store(window); }

void restore_direct() {
  // The window's engine: proxy off, then its core killed (no allocation, no lock, so this is safe in
  // the last-chance handler too). Then the direct switch-off, in case the engine's failed.
  Engine::emergency_stop_current();
  proxy_off_ignoring_failure();
}

QString _fatal_entry_text(const std::string& report) {
  const QString full = QString::fromUtf8(report.data(), static_cast<qsizetype>(report.size()));
  return QStringLiteral("程序发生未捕获异常：") + full.right(1800);
}

void install_last_chance_handler() { install_fatal_handler(&on_fatal); }

bool _AllHandCursor::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show)
    if (auto* button = qobject_cast<QAbstractButton*>(watched)) button->setCursor(Qt::PointingHandCursor);
  return false;
}

}  // namespace orvane
