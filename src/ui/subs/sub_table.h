#pragma once
// The subscription table: one row per subscription, keyed by its id (the texts are read from the
// store when a row is painted), painted by SubRowDelegate with the shared row table's bar and
// "刷新" button. UI thread only.
#include <QAbstractTableModel>
#include <QDate>
#include <QStyledItemDelegate>
#include <string>
#include <vector>

#include "common/json.h"
#include "ui/widgets/row_table.h"

namespace orvane {

class Store;

class SubListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { col_name, col_count, col_updated, col_url, col_action, column_count };
  enum Role { sub_id_role = Qt::UserRole + 1, badge_role };

  explicit SubListModel(Store& store, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Rebuilds the rows from the store's subscriptions (one model reset).
  void rebuild();
  // The usage lines changed: repaints the badges without touching the rows.
  void usage_changed();

  // The subscription id of `row`, or "" out of range.
  const std::string& sub_id(int row) const;
  // The row of `id`, or -1.
  int row_of(const std::string& id) const;

  // The day the badges are judged on (tests set it; default: today).
  QDate today;

 private:
  const Json* _sub(int row) const;

  Store& _store;
  bool _store_gone = false;
  std::vector<std::string> _ids;
};

class SubTableWidget : public RowTableView {
  Q_OBJECT
 public:
  explicit SubTableWidget(QWidget* parent = nullptr);
  SubListModel* sub_model() const { return _model; }
  void set_sub_model(SubListModel* model);

 private:
  SubListModel* _model = nullptr;
};

class SubRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit SubRowDelegate(SubTableWidget* table);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  SubTableWidget* _table;
};

}  // namespace orvane
