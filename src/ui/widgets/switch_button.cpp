#include "ui/widgets/switch_button.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>

namespace orvane {

namespace {
constexpr int DURATION_MS = 260;
}

SwitchButton::SwitchButton(QWidget* parent) : QWidget(parent), _anim(new QPropertyAnimation(this, "prog", this)) {
  setFixedSize(132, 60);
  _anim->setDuration(DURATION_MS);
  _anim->setEasingCurve(QEasingCurve::OutCubic);
}

void SwitchButton::set_colors(const QColor& accent, const QColor& accent2, const QColor& track_off) {
  _accent = accent;
  _accent2 = accent2;
  _track_off = track_off;
  update();
}

void SwitchButton::set_on(bool on, bool animate) {
  _on = on;
  _anim->stop();
  _anim->setDuration(DURATION_MS);
  const double end = on ? 1.0 : 0.0;
  if (animate) {
    _anim->setStartValue(_prog);
    _anim->setEndValue(end);
    _anim->start();
  } else {
    set_prog(end);
  }
}

void SwitchButton::set_prog(double value) {
  _prog = value;
  update();
}

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int w = width();
  const int h = height();
  const double r = h / 2.0;
  const double t = _prog;
  const QRectF track(1, 1, w - 2, h - 2);
  p.setPen(Qt::NoPen);
  if (t <= 0) {
    p.setBrush(_track_off);
  } else {
    QLinearGradient grad(0, 0, w, 0);
    grad.setColorAt(0, _accent);
    grad.setColorAt(1, _accent2);
    p.setBrush(grad);
  }
  p.drawRoundedRect(track, r, r);
  if (t > 0) {
    QColor glow = _accent;
    glow.setAlpha(static_cast<int>(80 * t));
    p.setBrush(glow);
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), r + 2, r + 2);
  }
  const double d = h - 14;
  p.setBrush(_knob);
  p.drawEllipse(QRectF(8 + (w - d - 16) * t, 7, d, d));
}

void SwitchButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (clicked) clicked(!_on);
}

}  // namespace orvane
