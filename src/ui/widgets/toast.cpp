#include "ui/widgets/toast.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

namespace orvane {

Toast::Toast(QWidget* parent) : QLabel(parent), _effect(new QGraphicsOpacityEffect(this)) {
  setObjectName(QStringLiteral("Toast"));
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignCenter);
  setStyleSheet(
      QStringLiteral("QLabel { background: #1f2430; color: #fff; padding: 10px 22px; border-radius: 12px; "
                     "border: 1px solid #2c3345; }"));
  _effect->setOpacity(0.0);
  setGraphicsEffect(_effect);
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, [this] { _fade(0.0, 300, true); });
  hide();
}

double Toast::opacity() const { return _effect->opacity(); }

void Toast::show_msg(const QString& text, int msec) {
  setText(text);
  adjustSize();
  if (QWidget* parent = parentWidget()) move((parent->width() - width()) / 2, 18);
  show();
  raise();
  _fade(1.0, 180, false);
  _timer.start(msec);
}

void Toast::_fade(double to, int duration_ms, bool hide_after) {
  if (_anim) _anim->stop();
  auto* anim = new QPropertyAnimation(_effect, "opacity", this);
  anim->setDuration(duration_ms);
  anim->setStartValue(_effect->opacity());
  anim->setEndValue(to);
  if (hide_after) connect(anim, &QPropertyAnimation::finished, this, &QWidget::hide);
  _anim = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace orvane
