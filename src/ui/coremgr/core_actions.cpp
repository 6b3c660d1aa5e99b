/*
 * Lays out two buttons that hand their clicks straight to CoreFlow and follow its signals back:
 * both are disabled while a job runs, and the rollback button shows only while there is a core to
 * return to.
 */
#include "ui/coremgr/core_actions.h"

#include <QHBoxLayout>
#include <QPushButton>

#include "ui/coremgr/core_flow.h"

namespace orvane {

CoreActions::CoreActions(CoreFlow& flow, QWidget* parent) : QWidget(parent), _flow(flow) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  _check = new QPushButton(QStringLiteral("检查核心更新"), this);
  _rollback = new QPushButton(QStringLiteral("回退到上一版本"), this);
  for (auto* b : {_check, _rollback}) {
    b->setCursor(Qt::PointingHandCursor);
    row->addWidget(b);
  }
  connect(_check, &QPushButton::clicked, &_flow, &CoreFlow::check_update);
  connect(_rollback, &QPushButton::clicked, &_flow, &CoreFlow::roll_back);
  connect(&_flow, &CoreFlow::busy_changed, this, [this](bool busy) {
    _check->setEnabled(!busy);
    _rollback->setEnabled(!busy);
    _check->setText(busy ? QStringLiteral("正在处理…") : QStringLiteral("检查核心更新"));
    // The job that just ended may have installed or swapped a core, so whether a previous one
    // exists is asked again.
    if (!busy) refresh();
  });
  connect(&_flow, &CoreFlow::core_installed, this, &CoreActions::refresh);
  refresh();
}

void CoreActions::refresh() { _rollback->setVisible(_flow.previous_available()); }

}  // namespace orvane
