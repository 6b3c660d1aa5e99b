#pragma once
// The node table and its row painter. Every row is painted by NodeRowDelegate: one rounded bar
// across the row for hover, selection and the node in use, the flag and name, the protocol
// badge, the server, the latency dot and the row's "使用" / "使用中" button. The button is painted
// with the theme's `RowBtn` / `UsingBtn` look; hover, press and click are the shared row table's.
// UI thread only.
#include <QStyledItemDelegate>

#include "ui/widgets/row_table.h"

class QPushButton;

namespace orvane {

class NodeListModel;

class NodeTableWidget : public RowTableView {
  Q_OBJECT
 public:
  explicit NodeTableWidget(QWidget* parent = nullptr);

  void set_node_model(NodeListModel* model);
  NodeListModel* node_model() const { return _model; }

  // The look of the "使用中" button of the row in use.
  QPushButton* using_button_look() const { return _look_using; }

  // Header rows span the table and are 40 px high; call after each model reset.
  void apply_row_layout();

 signals:
  // The painted button of a node row was clicked (or the row was activated from the keyboard).
  void use_clicked(int row);
  // A group header row activated from the keyboard (mouse clicks come as `clicked`).
  void header_clicked(int row);

 protected:
  bool has_button(int row) const override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  NodeListModel* _model = nullptr;
  QPushButton* _look_using;
};

class NodeRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit NodeRowDelegate(NodeTableWidget* table, QWidget* window = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The group of dot and label of a latency cell: (dot rect, label rect) for a label of width w.
  static std::pair<QRect, QRect> latency_layout(const QRect& cell, int label_width);

 private:
  QRect _row_rect(const QStyleOptionViewItem& option) const;
  void _paint_badge(QPainter* painter, const QRect& cell, const QString& type) const;
  void _paint_latency(QPainter* painter, const QRect& cell, int row) const;
  void _paint_button(QPainter* painter, const QRect& cell, int row) const;

  NodeTableWidget* _table;
};

}  // namespace orvane
