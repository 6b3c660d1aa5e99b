#include "ui/main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/system_proxy.h"

namespace orvane {

QString icon_path() {
  const QDir dir(QCoreApplication::applicationDirPath());
  for (const QString& candidate : {dir.filePath(QStringLiteral("assets/app.ico")), dir.filePath(QStringLiteral("app.ico"))})
    if (QFileInfo(candidate).isFile()) return candidate;
  return {};
}

MainWindow::MainWindow() {
  // Whatever state an earlier run left behind, a new window starts on the direct connection.
  (void)set_system_proxy(false, 0);
  setWindowTitle(APP_NAME);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(APP_NAME, this);
  title->setObjectName(QStringLiteral("H1"));
  layout->addWidget(title);
  resize(960, 640);
}

}  // namespace orvane
