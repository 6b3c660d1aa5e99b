#include "ui/nodes/node_table.h"
#include "ui/json_text.h"

#include <QApplication>
#include <QCursor>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>

#include "ui/nodes/node_list_model.h"
#include "ui/mouse_position.h"
#include "ui/nodes/node_rows.h"

namespace orvane {

namespace {
constexpr int BTN_W = 80;
constexpr int BTN_H = 34;
// The button sits centred in the action cell between margins of 8 px left and 16 px right.
constexpr int BTN_MARGIN_L = 8;
constexpr int BTN_MARGIN_R = 16;

// The fixed colours of the row painter. The light set is the product's own; on the dark palette
// the same roles take dark tints, so header bands and row bars do not glare.
struct RowColors {
  QColor header, header_line, header_text;
  QColor using_fill, using_strip, selected_fill, selected_strip, hover_fill;
};

const RowColors LIGHT_ROWS{QColor(0xF7F9FE), QColor(0xE7EBF3), QColor(0x3370FF), QColor(0xE9F9F1),
                           QColor(0x12B76A), QColor(0xEAF1FF), QColor(0x3370FF), QColor(0xF3F5FA)};
const RowColors DARK_ROWS{QColor(0x222A48), QColor(0x2E3860), QColor(0x4F8CFF), QColor(0x1E4149),
                          QColor(0x2FD6A3), QColor(0x243056), QColor(0x4F8CFF), QColor(0x222A48)};

// The table's text colour comes from the style sheet: light text means the dark palette.
const RowColors& row_colors(const QWidget* table) {
  return table->palette().color(QPalette::Text).lightness() > 150 ? DARK_ROWS : LIGHT_ROWS;
}

}  // namespace

// ---- NodeTableWidget ----

NodeTableWidget::NodeTableWidget(QWidget* parent)
    : QTableView(parent), _look_row(new QPushButton(this)), _look_using(new QPushButton(this)) {
  setObjectName(QStringLiteral("NodeTable"));
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  // Hidden buttons that carry the theme's look for the painted ones.
  _look_row->setObjectName(QStringLiteral("RowBtn"));
  _look_using->setObjectName(QStringLiteral("UsingBtn"));
  _look_row->setText(QStringLiteral("使用"));
  _look_using->setText(QStringLiteral("使用中"));
  for (QPushButton* look : {_look_row, _look_using}) {
    look->setFixedSize(BTN_W, BTN_H);
    look->setFocusPolicy(Qt::NoFocus);
    look->hide();
  }
}

void NodeTableWidget::set_node_model(NodeListModel* model) {
  _model = model;
  setModel(model);
}

void NodeTableWidget::apply_row_layout() {
  clearSpans();
  _pressed_row = -1;
  if (_model) {
    const int rows = _model->rowCount();
    for (int row = 0; row < rows; ++row) {
      if (!_model->is_header(row)) continue;
      setSpan(row, 0, 1, NodeListModel::column_count);
      setRowHeight(row, 40);
    }
  }
  _refresh_hover();
}

QRect NodeTableWidget::button_rect(int row) const {
  if (!_model || row < 0 || row >= _model->rowCount() || _model->is_header(row)) return {};
  const QRect cell = visualRect(_model->index(row, NodeListModel::col_action));
  const int inner_left = cell.left() + BTN_MARGIN_L;
  const int inner_width = cell.width() - BTN_MARGIN_L - BTN_MARGIN_R;
  return QRect(inner_left + (inner_width - BTN_W) / 2, cell.top() + (cell.height() - BTN_H) / 2, BTN_W, BTN_H);
}

void NodeTableWidget::update_row(int row) {
  if (!_model || row < 0 || row >= _model->rowCount()) return;
  const QRect cell = visualRect(_model->index(row, 0));
  viewport()->update(QRect(0, cell.top(), viewport()->width(), cell.height()));
}

void NodeTableWidget::_set_hover(int row, bool on_button) {
  if (row == _hover_row && on_button == _hover_button) return;
  const int before = _hover_row;
  _hover_row = row;
  _hover_button = on_button;
  viewport()->setCursor(on_button ? Qt::PointingHandCursor : cursor().shape());
  update_row(before);
  if (row != before) update_row(row);
}

void NodeTableWidget::_refresh_hover() {
  if (!viewport()->underMouse()) {
    _set_hover(-1, false);
    return;
  }
  const QPoint pos = viewport()->mapFromGlobal(QCursor::pos());
  const int row = rowAt(pos.y());
  _set_hover(row, row >= 0 && button_rect(row).contains(pos));
}

void NodeTableWidget::scrollContentsBy(int dx, int dy) {
  QTableView::scrollContentsBy(dx, dy);
  _refresh_hover();
}

void NodeTableWidget::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = mouse_pos(event);
  const int row = rowAt(pos.y());
  _set_hover(row, row >= 0 && button_rect(row).contains(pos));
  QTableView::mouseMoveEvent(event);
}

bool NodeTableWidget::viewportEvent(QEvent* event) {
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

bool NodeTableWidget::_press_button(QMouseEvent* event) {
  const QPoint pos = mouse_pos(event);
  const int row = rowAt(pos.y());
  if (event->button() != Qt::LeftButton || row < 0 || !button_rect(row).contains(pos)) return false;
  // The painted button takes the press as a real one would: the row's selection stays.
  _pressed_row = row;
  update_row(row);
  event->accept();
  return true;
}

void NodeTableWidget::mousePressEvent(QMouseEvent* event) {
  if (!_press_button(event)) QTableView::mousePressEvent(event);
}

void NodeTableWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (_pressed_row >= 0) {
    const int row = _pressed_row;
    _pressed_row = -1;
    update_row(row);
    if (event->button() == Qt::LeftButton && button_rect(row).contains(mouse_pos(event))) emit use_clicked(row);
    event->accept();
    return;
  }
  QTableView::mouseReleaseEvent(event);
}

void NodeTableWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click on a button is two clicks on it; elsewhere it uses the selected node.
  if (!_press_button(event)) QTableView::mouseDoubleClickEvent(event);
}

void NodeTableWidget::keyPressEvent(QKeyEvent* event) {
  const int row = currentIndex().isValid() ? currentIndex().row() : -1;
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (_model && row >= 0) {
        if (_model->is_header(row))
          emit header_clicked(row);
        else
          emit use_clicked(row);
        event->accept();
        return;
      }
      break;
    default:
      break;
  }
  QTableView::keyPressEvent(event);
}

// ---- NodeRowDelegate ----

NodeRowDelegate::NodeRowDelegate(NodeTableWidget* table, QWidget* window) : QStyledItemDelegate(table), _table(table) {
  (void)window;
}

QRect NodeRowDelegate::_row_rect(const QStyleOptionViewItem& option) const {
  const int width = _table->viewport()->width();
  return QRect(8, option.rect.top() + 4, width - 16, option.rect.height() - 8);
}

void NodeRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const NodeListModel* model = _table->node_model();
  if (!model) return;
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  opt.backgroundBrush = Qt::transparent;
  opt.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_HasFocus);
  const int row = index.row();
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);

  if (model->is_header(row)) {
    if (index.column() == NodeListModel::col_name) {
      const int width = _table->viewport()->width();
      const QRect band(0, option.rect.top(), width, option.rect.height());
      const RowColors& colors = row_colors(_table);
      painter->fillRect(band, colors.header);
      painter->setPen(colors.header_line);
      painter->drawLine(QPointF(6, band.bottom() + 0.5), QPointF(width - 6, band.bottom() + 0.5));
      QFont font = opt.font;
      font.setBold(true);
      font.setPointSize(10);
      painter->setFont(font);
      painter->setPen(colors.header_text);
      const QRect text_rect = QRect(band.left() + 16, band.top(), band.width() - 32, band.height());
      painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter,
                        painter->fontMetrics().elidedText(opt.text, Qt::ElideRight, text_rect.width()));
    }
    painter->restore();
    return;
  }

  const bool using_row = model->in_use(row);
  const bool selected = _table->selectionModel() && _table->selectionModel()->isRowSelected(row, QModelIndex());
  const bool hovered = _table->_hover_row == row;
  const Json* node = model->node(row);

  switch (index.column()) {
    case NodeListModel::col_name: {
      const QRect bar = _row_rect(option);
      const RowColors& colors = row_colors(_table);
      QColor fill, strip;
      if (using_row) {
        fill = colors.using_fill;
        strip = colors.using_strip;
      } else if (selected) {
        fill = colors.selected_fill;
        strip = colors.selected_strip;
      } else if (hovered) {
        fill = colors.hover_fill;
      }
      if (fill.isValid()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(bar, 10, 10);
        if (strip.isValid()) {
          painter->setBrush(strip);
          painter->drawRoundedRect(QRect(bar.left() + 1, bar.top() + 10, 4, bar.height() - 20), 2, 2);
        }
      }
      opt.rect = option.rect.translated(20, 0);
      opt.rect.setWidth(option.rect.width() - 20);
      QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
      break;
    }
    case NodeListModel::col_type:
      _paint_badge(painter, option.rect, json_text(node, "type"));
      break;
    case NodeListModel::col_server: {
      QFont mono(QStringLiteral("Consolas"));
      mono.setStyleHint(QFont::Monospace);
      mono.setPointSize(9);
      opt.font = mono;
      opt.fontMetrics = QFontMetrics(mono);
      opt.palette.setColor(QPalette::Text, QColor(0x6B, 0x72, 0x80));
      opt.palette.setColor(QPalette::HighlightedText, QColor(0x6B, 0x72, 0x80));
      QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
      break;
    }
    case NodeListModel::col_latency:
      _paint_latency(painter, option.rect, row);
      break;
    case NodeListModel::col_action:
      _paint_button(painter, option.rect, row);
      break;
    default:
      break;
  }
  painter->restore();
}

void NodeRowDelegate::_paint_badge(QPainter* painter, const QRect& cell, const QString& type) const {
  const ProtoBadge badge = proto_badge(type);
  QFont font = QApplication::font();
  font.setPointSize(8);
  font.setBold(true);
  painter->setFont(font);
  const int width = painter->fontMetrics().horizontalAdvance(badge.label) + 16;
  const QRectF capsule(cell.center().x() + 0.5 - width / 2.0, cell.center().y() + 0.5 - 10, width, 20);
  painter->setPen(Qt::NoPen);
  painter->setBrush(badge.background);
  painter->drawRoundedRect(capsule, 6, 6);
  painter->setPen(badge.text);
  painter->drawText(capsule, Qt::AlignCenter, badge.label);
}

std::pair<QRect, QRect> NodeRowDelegate::latency_layout(const QRect& cell, int label_width) {
  const double center_x = cell.left() + cell.width() / 2.0;
  const int left = static_cast<int>(center_x - (13 + label_width) / 2.0);
  const int center_y = cell.top() + cell.height() / 2;
  const QRect dot(left, center_y - 3, 6, 6);
  const QRect label(left + 12, cell.top(), label_width + 6, cell.height());
  return {dot, label};
}

void NodeRowDelegate::_paint_latency(QPainter* painter, const QRect& cell, int row) const {
  const Json* node = _table->node_model()->node(row);
  std::optional<long long> value;
  if (node && node->is_object())
    if (const auto it = node->find("latency"); it != node->end()) value = latency_value(*it);
  const LatencyLook look = latency_look(value);
  QFont font = QApplication::font();
  font.setPointSize(9);
  font.setBold(look.bold);
  painter->setFont(font);
  const int w = painter->fontMetrics().horizontalAdvance(look.label);
  const auto [dot, label] = latency_layout(cell, w);
  painter->setPen(Qt::NoPen);
  painter->setBrush(look.color);
  painter->drawEllipse(dot);
  painter->setPen(look.color);
  painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter, look.label);
}

void NodeRowDelegate::_paint_button(QPainter* painter, const QRect& cell, int row) const {
  (void)cell;
  const bool using_row = _table->node_model()->in_use(row);
  QPushButton* look = using_row ? _table->using_button_look() : _table->row_button_look();
  look->ensurePolished();
  QStyleOptionButton opt;
  opt.initFrom(look);
  opt.rect = _table->button_rect(row);
  opt.text = look->text();
  opt.state = QStyle::State_Enabled | QStyle::State_Raised;
  const bool hovered = _table->_hover_row == row && _table->hover_on_button();
  if (hovered) opt.state |= QStyle::State_MouseOver;
  if (_table->pressed_row() == row) {
    opt.state |= QStyle::State_Sunken;
    opt.state &= ~QStyle::State_Raised;
  }
  painter->setFont(look->font());
  look->style()->drawControl(QStyle::CE_PushButton, &opt, painter, look);
}

}  // namespace orvane
