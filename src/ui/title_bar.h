#pragma once
// The frameless window's own title bar: no title text, a minimise and a close button, and
// dragging the window by the bar. UI thread only.
#include <QPoint>
#include <QWidget>
#include <optional>

class QPushButton;

namespace orvane {

class TitleBar : public QWidget {
  Q_OBJECT
 public:
  explicit TitleBar(QWidget* window);
  QPushButton* min_button() const { return _min; }
  QPushButton* close_button() const { return _close; }

 signals:
  void minimize_requested();
  void close_requested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* _window;
  QPushButton* _min;
  QPushButton* _close;
  std::optional<QPoint> _drag_offset;
};

}  // namespace orvane
