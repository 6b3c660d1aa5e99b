#include "ui/engine_backend.h"

#include <QProcess>
#include <QString>

#include "engine/core_path.h"
#include "platform/system_proxy.h"
#include "ui/main_window.h"

namespace orvane {

std::string query_core_version(const QString& core_exe) {
  const std::string fallback = "sing-box v1.14.1";
  QProcess proc;
  proc.setProcessChannelMode(QProcess::SeparateChannels);
  proc.start(core_exe, {QStringLiteral("version")});
  if (!proc.waitForStarted(10000)) return fallback;
  if (!proc.waitForFinished(10000)) {
    proc.kill();
    proc.waitForFinished(1000);
    return fallback;
  }
  QString first = QString::fromUtf8(proc.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
  if (first.isEmpty()) return fallback;
  first.remove(QStringLiteral("sing-box version "));
  return QString(QStringLiteral("sing-box ") + first).toStdString();
}

namespace {

// Until the core supervisor is wired in, the window can show itself and its pages but not connect.
class PendingEngineBackend : public CoreBackend {
 public:
  bool running() const override { return false; }
  bool core_exited() const override { return false; }
  StartOutcome start(const ProfileSnapshot&) override {
    StartOutcome out;
    out.message = "核心启动失败：未找到核心程序";
    return out;
  }
  void stop() noexcept override {}
  std::unique_ptr<CoreController> controller(int, const std::string&) override { return nullptr; }
  void system_proxy_off() noexcept override {
    try {
      (void)set_system_proxy(false, 0);
    } catch (...) {
    }
  }
  std::string core_version() override {
    return query_core_version(QString::fromStdU16String(core_exe_path().u16string()));
  }
};

}  // namespace

std::shared_ptr<CoreBackend> make_core_backend(MainWindow& window) {
  (void)window;
  return std::make_shared<PendingEngineBackend>();
}

}  // namespace orvane
