#pragma once
// The main window. UI thread only.
#include <QString>
#include <QWidget>

namespace orvane {

// The application's display name.
inline const QString APP_NAME = QStringLiteral("Orvane代理");

// The application icon: assets/app.ico under the resource directory (the executable's own folder),
// else app.ico directly in it, else "" (no icon).
QString icon_path();

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow();
};

}  // namespace orvane
