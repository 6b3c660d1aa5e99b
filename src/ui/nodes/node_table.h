#pragma once
// The node table and its row painter. Every row is painted by NodeRowDelegate: one rounded bar
// across the row for hover, selection and the node in use, the flag and name, the protocol
// badge, the server, the latency dot and the row's "使用" / "使用中" button. The button is painted
// with the theme's `RowBtn` / `UsingBtn` look and its clicks are taken by the table, so rows hold
// no widgets. UI thread only.
#include <QStyledItemDelegate>
#include <QTableView>

class QPushButton;

namespace orvane {

class NodeListModel;

class NodeTableWidget : public QTableView {
  Q_OBJECT
 public:
  explicit NodeTableWidget(QWidget* parent = nullptr);

  void set_node_model(NodeListModel* model);
  NodeListModel* node_model() const { return _model; }

  // The row under the mouse, or -1.
  int _hover_row = -1;
  // Whether the mouse is over the hovered row's button, and the row whose button is held down.
  bool hover_on_button() const { return _hover_button; }
  int pressed_row() const { return _pressed_row; }

  // Where the row's button is painted (empty for header rows and rows out of range).
  QRect button_rect(int row) const;
  // The widgets whose style sheet look the painted buttons borrow.
  QPushButton* row_button_look() const { return _look_row; }
  QPushButton* using_button_look() const { return _look_using; }

  // Header rows span the table and are 40 px high; call after each model reset.
  void apply_row_layout();
  // Repaints one row across the whole viewport.
  void update_row(int row);

 signals:
  // The painted button of a node row was clicked (or the row was activated from the keyboard).
  void use_clicked(int row);
  // A group header row activated from the keyboard (mouse clicks come as `clicked`).
  void header_clicked(int row);

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // A left press on a row's painted button: it shows pressed; false when the press is elsewhere.
  bool _press_button(QMouseEvent* event);
  void _set_hover(int row, bool on_button);
  // The hovered row again from where the pointer is (after a scroll or a rebuild moved the rows).
  void _refresh_hover();

  NodeListModel* _model = nullptr;
  QPushButton* _look_row;
  QPushButton* _look_using;
  bool _hover_button = false;
  int _pressed_row = -1;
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
