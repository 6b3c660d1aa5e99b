#pragma once
// Mouse positions of an event under Qt 5 and Qt 6 alike (Qt 6 reports them as floating-point
// points and dropped the integer accessors of Qt 5).
#include <QMouseEvent>
#include <QPoint>

namespace orvane {

// In the receiving widget's coordinates.
inline QPoint mouse_pos(const QMouseEvent* event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return event->position().toPoint();
#else
  return event->pos();
#endif
}

// On the screen.
inline QPoint mouse_global_pos(const QMouseEvent* event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return event->globalPosition().toPoint();
#else
  return event->globalPos();
#endif
}

}  // namespace orvane
