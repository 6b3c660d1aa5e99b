#include "ui/subs/sub_table.h"

#include <QApplication>
#include <algorithm>
#include <QPainter>
#include <QPushButton>

#include "common/redact.h"
#include "store/config_store.h"
#include "ui/json_text.h"
#include "ui/subs/sub_usage.h"

namespace orvane {

namespace {

const std::string NO_ID;

}  // namespace

// ---- SubListModel ----

SubListModel::SubListModel(Store& store, QObject* parent) : QAbstractTableModel(parent), _store(store) {
  // The window lets its store go before its pages: a row painted after that shows nothing.
  connect(&store, &QObject::destroyed, this, [this] { _store_gone = true; });
}

int SubListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_ids.size());
}

int SubListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

void SubListModel::rebuild() {
  if (_store_gone) return;
  beginResetModel();
  _ids.clear();
  const Json& data = _store.data();
  if (const auto subs = data.find("subscriptions"); subs != data.end() && subs->is_array())
    for (const Json& sub : *subs)
      if (sub.is_object()) _ids.push_back(sub.value("id", std::string()));
  endResetModel();
}

void SubListModel::usage_changed() {
  if (!_ids.empty()) emit dataChanged(index(0, col_name), index(rowCount() - 1, col_name), {badge_role});
}

const std::string& SubListModel::sub_id(int row) const {
  return row >= 0 && row < rowCount() ? _ids[static_cast<size_t>(row)] : NO_ID;
}

int SubListModel::row_of(const std::string& id) const {
  for (size_t i = 0; i < _ids.size(); ++i)
    if (_ids[i] == id) return static_cast<int>(i);
  return -1;
}

const Json* SubListModel::_sub(int row) const {
  if (_store_gone) return nullptr;
  const std::string& id = sub_id(row);
  const Json& data = _store.data();
  const auto subs = data.find("subscriptions");
  if (subs == data.end() || !subs->is_array()) return nullptr;
  // Rows are few; the rows of the same position are checked first.
  if (row < static_cast<int>(subs->size())) {
    const Json& guess = (*subs)[static_cast<size_t>(row)];
    if (guess.is_object() && guess.value("id", std::string()) == id) return &guess;
  }
  for (const Json& sub : *subs)
    if (sub.is_object() && sub.value("id", std::string()) == id) return &sub;
  return nullptr;
}

QVariant SubListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = index.row();
  if (role == sub_id_role) return QString::fromStdString(sub_id(row));
  const Json* sub = _sub(row);
  if (!sub) return {};
  if (role == badge_role) {
    const QDate day = today.isValid() ? today : QDate::currentDate();
    return warning_badge(usage_warning(sub_usage_lines(*sub), day), day);
  }
  if (role == Qt::TextAlignmentRole) {
    if (index.column() == col_count || index.column() == col_updated) return int(Qt::AlignCenter);
    return int(Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  switch (index.column()) {
    case col_name:
      return json_string(*sub, "name", QStringLiteral("未命名"));
    case col_count: {
      const auto nodes = sub->find("nodes");
      return QString::number(nodes != sub->end() && nodes->is_array() ? nodes->size() : 0);
    }
    case col_updated:
      return json_string(*sub, "updated_at", QStringLiteral("从未"));
    case col_url:
      // The address carries the provider's token: only scheme, host and path are shown.
      return QString::fromStdString(redact_url(json_string(*sub, "url", QString()).toStdString()));
    default:
      return {};
  }
}

QVariant SubListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const char* const TITLES[] = {"订阅名称", "节点数", "上次更新", "地址", "操作"};
  return section >= 0 && section < column_count ? QString::fromUtf8(TITLES[section]) : QVariant();
}

Qt::ItemFlags SubListModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

// ---- SubTableWidget ----

SubTableWidget::SubTableWidget(QWidget* parent) : RowTableView(parent) {
  setObjectName(QStringLiteral("NodeTable"));
  set_button_place(SubListModel::col_action, 8, 14);
  row_button_look()->setText(QStringLiteral("刷新"));
}

void SubTableWidget::set_sub_model(SubListModel* model) {
  _model = model;
  setModel(model);
}

// ---- SubRowDelegate ----

SubRowDelegate::SubRowDelegate(SubTableWidget* table) : QStyledItemDelegate(table), _table(table) {}

void SubRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  opt.backgroundBrush = Qt::transparent;
  opt.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_HasFocus);
  const int row = index.row();
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  switch (index.column()) {
    case SubListModel::col_name: {
      const bool selected = _table->selectionModel() && _table->selectionModel()->isRowSelected(row, QModelIndex());
      const row_paint::RowColors& colors = row_paint::colors_for(_table);
      const QRect bar = row_paint::bar_rect(_table, option.rect);
      if (selected)
        row_paint::paint_bar(painter, bar, colors.selected_fill, colors.selected_strip, 9);
      else if (_table->_hover_row == row)
        row_paint::paint_bar(painter, bar, colors.hover_fill, QColor(), 0);
      QRect text_rect = option.rect.adjusted(18, 0, 0, 0);
      // A plan about to end or run out of traffic: an amber capsule after the name.
      const QString badge = index.data(SubListModel::badge_role).toString();
      if (!badge.isEmpty()) {
        QFont font = QApplication::font();
        font.setPointSize(8);
        font.setBold(true);
        const int width = QFontMetrics(font).horizontalAdvance(badge) + 16;
        const int name_width =
            std::min(opt.fontMetrics.horizontalAdvance(opt.text) + 8, std::max(0, text_rect.width() - width - 8));
        const QRectF capsule(text_rect.left() + name_width, option.rect.center().y() + 0.5 - 10, width, 20);
        text_rect.setWidth(name_width);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xFEF0C7));
        painter->drawRoundedRect(capsule, 6, 6);
        painter->setFont(font);
        painter->setPen(QColor(0xB54708));
        painter->drawText(capsule, Qt::AlignCenter, badge);
      }
      opt.rect = text_rect;
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
      break;
    }
    case SubListModel::col_count:
    case SubListModel::col_updated:
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
      break;
    case SubListModel::col_url: {
      QFont mono(QStringLiteral("Consolas"));
      mono.setStyleHint(QFont::Monospace);
      mono.setPointSize(9);
      opt.font = mono;
      opt.fontMetrics = QFontMetrics(mono);
      opt.palette.setColor(QPalette::Text, QColor(0x6B, 0x72, 0x80));
      opt.palette.setColor(QPalette::HighlightedText, QColor(0x6B, 0x72, 0x80));
      style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
      break;
    }
    case SubListModel::col_action:
      row_paint::paint_button(painter, _table, _table->row_button_look(), row);
      break;
    default:
      break;
  }
  painter->restore();
}

}  // namespace orvane
