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
  title->setAlignment(Qt::AlignCenter);
  QFont font = title->font();
  font.setPointSize(24);
  font.setBold(true);
  title->setFont(font);
  auto* version = new QLabel(QStringLiteral("Orvane Proxy " ORVANE_VERSION), this);
  version->setObjectName(QStringLiteral("Muted"));
  version->setAlignment(Qt::AlignCenter);
  layout->addStretch();
  layout->addWidget(title);
  layout->addWidget(version);
  layout->addStretch();
  resize(960, 640);
}

}  // namespace orvane
