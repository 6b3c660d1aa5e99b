#pragma once
// The one application object of a window benchmark: offscreen, with a data folder of its own
// (APPDATA points at a temporary folder), not quitting when a window closes. It lives until the
// process ends and is never destroyed: run from the exit handlers, its destructor would meet Qt's
// own statics already gone (the input devices' registry) and crash.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

namespace orvane::bench {

// Creates the application on first use; `style_sheet` is installed then ("" for none).
inline QApplication& app(const char* program, const QString& style_sheet = {}) {
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(program), nullptr};
  static QTemporaryDir appdata;
  static QApplication* const instance = [&] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("APPDATA", appdata.path().toUtf8());
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!style_sheet.isEmpty()) a->setStyleSheet(style_sheet);
    return a;
  }();
  return *instance;
}

// The process's resident memory in KiB (0 where /proc is not available).
inline long rss_kb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return 0;
}

}  // namespace orvane::bench
