// A test build of the program: the real entry point (src/app/main.cpp) with this file linked beside
// it. It behaves as the program unless ORVANE_TEST_UPDATE_KEY is set; then the client
//   - trusts that public key (base64) for update manifests, and the certificates of the PEM file
//     ORVANE_TEST_CA_FILE for HTTPS (a local update server with a test CA),
//   - opens the about page and presses "检查更新" once its window exists,
//   - answers each question that follows with its OK button ("立即更新", "立即重启", ...),
// and appends the title and text of every question to ORVANE_TEST_DRIVER_LOG (UTF-8, one line
// each). The shipped program carries none of this.
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include "net/http_client.h"
#include "ui/main_window.h"
#include "update/updater.h"

namespace {

void note_for_update_test(const QString& line) {
  const QString path = qEnvironmentVariable("ORVANE_TEST_DRIVER_LOG");
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::Append)) return;
  QString flat = line;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  file.write(flat.toUtf8() + '\n');
}

void drive_update_once_running() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;  // --quit and the like
  auto* poll = new QTimer(QCoreApplication::instance());
  QObject::connect(poll, &QTimer::timeout, poll, [pressed = false]() mutable {
    if (!pressed) {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<orvane::MainWindow*>(top);
        if (!window) continue;
        window->_goto(QStringLiteral("about"));
        auto* check = window->findChild<QPushButton*>(QStringLiteral("UpdateBtn"));
        if (!check) return;
        if (!check->isEnabled()) note_for_update_test(QStringLiteral("“检查更新”不可用"));
        note_for_update_test(QStringLiteral("按下：") + check->text());
        pressed = true;
        check->click();
        return;
      }
      return;
    }
    // The download's progress dialog is not modal: only the questions and notices are answered.
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    auto* body = dialog->findChild<QLabel*>(QStringLiteral("MsgBody"));
    note_for_update_test(dialog->windowTitle() + QStringLiteral("：") + (body ? body->text() : QString()));
    if (auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("MsgOk")))
      ok->click();
    else
      dialog->reject();
  });
  poll->start(100);
}

// Runs when the application object is made, before the window (whose about page asks whether
// updates are possible); the driver itself starts with the event loop.
void queue_update_driver() {
  const QString key = qEnvironmentVariable("ORVANE_TEST_UPDATE_KEY");
  if (key.isEmpty()) return;
  orvane::updater::_set_public_key_for_tests(key);
  const QString ca = qEnvironmentVariable("ORVANE_TEST_CA_FILE");
  if (!ca.isEmpty()) orvane::net::_set_ca_file_for_tests(ca.toStdString());
  QMetaObject::invokeMethod(QCoreApplication::instance(), &drive_update_once_running, Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(queue_update_driver)
