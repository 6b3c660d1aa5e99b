#pragma once
// Helpers for the window tests: waiting on events with a deadline, screenshots, and acting on the
// modal dialog a call opens.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

#include "support/qtest_compat.h"
#include "support/test_support.h"

namespace orvane::test {

// Processes events until `done` holds or `ms` passed; true when it holds.
inline bool wait_for(const std::function<bool()>& done, int ms = 5000) { return QTest::qWaitFor(done, ms); }

inline void save_shot(QWidget* w, const std::string& name) {
  const auto path = screenshot_dir() / (name + ".png");
  w->grab().save(QString::fromStdString(path_utf8(path)));
}

// Runs `act` on the next modal dialog once it is shown (from inside the nested event loop).
inline void on_next_modal(std::function<void(QDialog*)> act) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dlg || !dlg->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    act(dlg);
  });
  poll->start();
}

inline QPushButton* button_named(QWidget* w, const char* name) {
  return w->findChild<QPushButton*>(QLatin1String(name));
}

}  // namespace orvane::test
