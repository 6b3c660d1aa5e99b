#include "ui/hand_cursor.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QListWidget>
#include <QTableView>
#include <QWidget>

#include "ui/widgets/switch_button.h"
#include "ui/widgets/toast.h"

namespace orvane {

bool wants_hand_cursor(const QWidget* widget) {
  return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QComboBox*>(widget) ||
         qobject_cast<const QTableView*>(widget) || qobject_cast<const QListWidget*>(widget) ||
         qobject_cast<const SwitchButton*>(widget) || qobject_cast<const Toast*>(widget);
}

void apply_hand_cursors(QWidget* root) {
  if (!root) return;
  for (QWidget* w : root->findChildren<QWidget*>())
    if (wants_hand_cursor(w)) w->setCursor(Qt::PointingHandCursor);
}

}  // namespace orvane
