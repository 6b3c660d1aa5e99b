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

}  // namespace

// ---- NodeTableWidget ----

NodeTableWidget::NodeTableWidget(QWidget* parent) : RowTableView(parent), _look_using(new QPushButton(this)) {
  setObjectName(QStringLiteral("NodeTable"));
  // The button sits centred in the action cell between margins of 8 px left and 16 px right.
  set_button_place(NodeListModel::col_action, 8, 16);
  row_button_look()->setText(QStringLiteral("使用"));
  // A hidden button that carries the theme's look for the row in use.
  _look_using->setObjectName(QStringLiteral("UsingBtn"));
  _look_using->setText(QStringLiteral("使用中"));
  _look_using->setFixedSize(80, 34);
  _look_using->setFocusPolicy(Qt::NoFocus);
  _look_using->hide();
  connect(this, &RowTableView::button_clicked, this, &NodeTableWidget::use_clicked);
}

void NodeTableWidget::set_node_model(NodeListModel* model) {
  _model = model;
  setModel(model);
}

bool NodeTableWidget::has_button(int row) const {
  return _model && row >= 0 && row < _model->rowCount() && !_model->is_header(row);
}

void NodeTableWidget::apply_row_layout() {
  clearSpans();
  if (_model) {
    const int rows = _model->rowCount();
    for (int row = 0; row < rows; ++row) {
      if (!_model->is_header(row)) continue;
      setSpan(row, 0, 1, NodeListModel::column_count);
      setRowHeight(row, 40);
    }
  }
  reset_pointer_state();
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
  return row_paint::bar_rect(_table, option.rect);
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
      const row_paint::RowColors& colors = row_paint::colors_for(_table);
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
      const row_paint::RowColors& colors = row_paint::colors_for(_table);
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
      row_paint::paint_bar(painter, bar, fill, strip, 10);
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
  row_paint::paint_button(painter, _table, using_row ? _table->using_button_look() : _table->row_button_look(), row);
}

}  // namespace orvane
