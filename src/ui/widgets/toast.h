#pragma once
// The window's one transient message bubble: fades in at the top centre of its parent, stays for
// the given time, fades out. Fixed dark look in both themes. UI thread only.
#include <QLabel>
#include <QPointer>
#include <QTimer>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace orvane {

class Toast : public QLabel {
  Q_OBJECT
 public:
  explicit Toast(QWidget* parent);

  // Shows `text` (plain text) for `msec` milliseconds; a new message replaces the text and
  // restarts the time.
  void show_msg(const QString& text, int msec = 1800);

  double opacity() const;

 private:
  void _fade(double to, int duration_ms, bool hide_after);

  QGraphicsOpacityEffect* _effect;
  QTimer _timer;
  QPointer<QPropertyAnimation> _anim;
};

}  // namespace orvane
