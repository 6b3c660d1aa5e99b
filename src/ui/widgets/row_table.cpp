#include "ui/widgets/row_table.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>

namespace orvane {

namespace {

QPoint mouse_pos(const QMouseEvent* event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  return event->position().toPoint();
#else
  return event->pos();
#endif
}

}  // namespace

RowTableView::RowTableView(QWidget* parent) : QTableView(parent), _look_row(new QPushButton(this)) {
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  _look_row->setObjectName(QStringLiteral("RowBtn"));
  _look_row->setFocusPolicy(Qt::NoFocus);
  _look_row->hide();
  set_button_place(0, 8, 16);
}

void RowTableView::set_button_place(int column, int margin_left, int margin_right, QSize size) {
  _button_column = column;
  _margin_left = margin_left;
  _margin_right = margin_right;
  _button_size = size;
  _look_row->setFixedSize(size);
}

bool RowTableView::has_button(int row) const { return model() && row >= 0 && row < model()->rowCount(); }

QRect RowTableView::button_rect(int row) const {
  if (!has_button(row)) return {};
  const QRect cell = visualRect(model()->index(row, _button_column));
  const int inner_left = cell.left() + _margin_left;
  const int inner_width = cell.width() - _margin_left - _margin_right;
  return QRect(inner_left + (inner_width - _button_size.width()) / 2,
               cell.top() + (cell.height() - _button_size.height()) / 2, _button_size.width(), _button_size.height());
}

void RowTableView::update_row(int row) {
  if (!model() || row < 0 || row >= model()->rowCount()) return;
  const QRect cell = visualRect(model()->index(row, 0));
  viewport()->update(QRect(0, cell.top(), viewport()->width(), cell.height()));
}

void RowTableView::reset_pointer_state() {
  _pressed_row = -1;
  _refresh_hover();
}

void RowTableView::_set_hover(int row, bool on_button) {
  if (row == _hover_row && on_button == _hover_button) return;
  const int before = _hover_row;
  _hover_row = row;
  _hover_button = on_button;
  viewport()->setCursor(on_button ? Qt::PointingHandCursor : cursor().shape());
  update_row(before);
  if (row != before) update_row(row);
}

void RowTableView::_refresh_hover() {
  if (!viewport()->underMouse()) {
    _set_hover(-1, false);
    return;
  }
  const QPoint pos = viewport()->mapFromGlobal(QCursor::pos());
  const int row = rowAt(pos.y());
  _set_hover(row, row >= 0 && button_rect(row).contains(pos));
}

void RowTableView::scrollContentsBy(int dx, int dy) {
  QTableView::scrollContentsBy(dx, dy);
  _refresh_hover();
}

void RowTableView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = mouse_pos(event);
  const int row = rowAt(pos.y());
  _set_hover(row, row >= 0 && button_rect(row).contains(pos));
  QTableView::mouseMoveEvent(event);
}

bool RowTableView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Leave) {
    _set_hover(-1, false);
    if (_pressed_row >= 0) {
      const int row = _pressed_row;
      _pressed_row = -1;
      update_row(row);
    }
  }
  return QTableView::viewportEvent(event);
}

bool RowTableView::_press_button(QMouseEvent* event) {
  const QPoint pos = mouse_pos(event);
  const int row = rowAt(pos.y());
  if (event->button() != Qt::LeftButton || row < 0 || !button_rect(row).contains(pos)) return false;
  // The painted button takes the press as a real one would: the row's selection stays.
  _pressed_row = row;
  update_row(row);
  event->accept();
  return true;
}

void RowTableView::mousePressEvent(QMouseEvent* event) {
  if (!_press_button(event)) QTableView::mousePressEvent(event);
}

void RowTableView::mouseReleaseEvent(QMouseEvent* event) {
  if (_pressed_row >= 0) {
    const int row = _pressed_row;
    _pressed_row = -1;
    update_row(row);
    if (event->button() == Qt::LeftButton && button_rect(row).contains(mouse_pos(event))) emit button_clicked(row);
    event->accept();
    return;
  }
  QTableView::mouseReleaseEvent(event);
}

void RowTableView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click on a button is two clicks on it.
  if (!_press_button(event)) QTableView::mouseDoubleClickEvent(event);
}

namespace row_paint {

namespace {
const RowColors LIGHT_ROWS{QColor(0xF7F9FE), QColor(0xE7EBF3), QColor(0x3370FF), QColor(0xE9F9F1),
                           QColor(0x12B76A), QColor(0xEAF1FF), QColor(0x3370FF), QColor(0xF3F5FA)};
const RowColors DARK_ROWS{QColor(0x222A48), QColor(0x2E3860), QColor(0x4F8CFF), QColor(0x1E4149),
                          QColor(0x2FD6A3), QColor(0x243056), QColor(0x4F8CFF), QColor(0x222A48)};
}  // namespace

const RowColors& colors_for(const QWidget* table) {
  return table->palette().color(QPalette::Text).lightness() > 150 ? DARK_ROWS : LIGHT_ROWS;
}

QRect bar_rect(const RowTableView* table, const QRect& cell) {
  return QRect(8, cell.top() + 4, table->viewport()->width() - 16, cell.height() - 8);
}

void paint_bar(QPainter* painter, const QRect& bar, const QColor& fill, const QColor& strip, int strip_inset) {
  if (!fill.isValid()) return;
  painter->setPen(Qt::NoPen);
  painter->setBrush(fill);
  painter->drawRoundedRect(bar, 10, 10);
  if (!strip.isValid()) return;
  painter->setBrush(strip);
  painter->drawRoundedRect(QRect(bar.left() + 1, bar.top() + strip_inset, 4, bar.height() - 2 * strip_inset), 2, 2);
}

void paint_button(QPainter* painter, const RowTableView* table, QPushButton* look, int row) {
  look->ensurePolished();
  QStyleOptionButton opt;
  opt.initFrom(look);
  opt.rect = table->button_rect(row);
  opt.text = look->text();
  opt.state = QStyle::State_Enabled | QStyle::State_Raised;
  if (table->_hover_row == row && table->hover_on_button()) opt.state |= QStyle::State_MouseOver;
  if (table->pressed_row() == row) {
    opt.state |= QStyle::State_Sunken;
    opt.state &= ~QStyle::State_Raised;
  }
  painter->setFont(look->font());
  look->style()->drawControl(QStyle::CE_PushButton, &opt, painter, look);
}

}  // namespace row_paint

}  // namespace orvane
