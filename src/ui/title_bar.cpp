#include "ui/title_bar.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>

#include "ui/mouse_position.h"

namespace orvane {

TitleBar::TitleBar(QWidget* window) : QWidget(window), _window(window) {
  setObjectName(QStringLiteral("TitleBar"));
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(46);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 0, 10, 0);
  row->setSpacing(10);
  row->addStretch();
  _min = new QPushButton(QStringLiteral("—"), this);
  _min->setObjectName(QStringLiteral("TitleBtn"));
  _min->setFixedWidth(44);
  _close = new QPushButton(QStringLiteral("✕"), this);
  _close->setObjectName(QStringLiteral("CloseBtn"));
  _close->setFixedWidth(44);
  row->addWidget(_min);
  row->addWidget(_close);
  connect(_min, &QPushButton::clicked, this, &TitleBar::minimize_requested);
  connect(_close, &QPushButton::clicked, this, &TitleBar::close_requested);
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint global = mouse_global_pos(event);
    _drag_offset = global - _window->frameGeometry().topLeft();
  }
  QWidget::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
  if (_drag_offset && (event->buttons() & Qt::LeftButton)) {
    const QPoint global = mouse_global_pos(event);
    _window->move(global - *_drag_offset);
  }
  QWidget::mouseMoveEvent(event);
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
  _drag_offset.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace orvane
