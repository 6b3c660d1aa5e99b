#pragma once
// A table of painted rows, shared by the node list and the subscription table: it tracks the row
// under the mouse, and one painted push button per row that hovers, presses and clicks like a real
// one (with the hand cursor over it), so rows hold no widgets. The rows' delegates read that state
// from here and paint the rounded row bar and the button with the helpers below. UI thread only.
#include <QColor>
#include <QTableView>

class QPainter;
class QPushButton;

namespace orvane {

class RowTableView : public QTableView {
  Q_OBJECT
 public:
  explicit RowTableView(QWidget* parent = nullptr);

  // The row under the mouse, or -1.
  int _hover_row = -1;
  // Whether the mouse is over the hovered row's button, and the row whose button is held down.
  bool hover_on_button() const { return _hover_button; }
  int pressed_row() const { return _pressed_row; }

  // Where the row's button is painted: centred in the button column between its margins; empty
  // for rows without a button and rows out of range.
  QRect button_rect(int row) const;
  // The hidden button whose style sheet look (`RowBtn`) the painted buttons borrow.
  QPushButton* row_button_look() const { return _look_row; }
  // Repaints one row across the whole viewport.
  void update_row(int row);

 signals:
  // The painted button of a row was clicked.
  void button_clicked(int row);

 protected:
  // The column holding the buttons, the cell margins around them and their size.
  void set_button_place(int column, int margin_left, int margin_right, QSize size = {80, 34});
  // Whether `row` has a button (default: every row of the model).
  virtual bool has_button(int row) const;
  // After the rows were rebuilt: no press, and the hover again from where the pointer is.
  void reset_pointer_state();

  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  // A left press on a row's painted button: it shows pressed; false when the press is elsewhere.
  bool _press_button(QMouseEvent* event);
  void _set_hover(int row, bool on_button);
  void _refresh_hover();

  QPushButton* _look_row;
  int _button_column = 0;
  int _margin_left = 8;
  int _margin_right = 16;
  QSize _button_size{80, 34};
  bool _hover_button = false;
  int _pressed_row = -1;
};

namespace row_paint {

// The fixed colours of the painted rows. The light set is the product's own; on the dark palette
// the same roles take dark tints, so row bars do not glare behind light text.
struct RowColors {
  QColor header, header_line, header_text;
  QColor using_fill, using_strip, selected_fill, selected_strip, hover_fill;
};
// The set for the table's palette (its text colour comes from the style sheet).
const RowColors& colors_for(const QWidget* table);

// The rounded bar of a row (x 8, 4 px inset, across the viewport) for a row cell rectangle.
QRect bar_rect(const RowTableView* table, const QRect& cell);
// Fills the bar with radius 10 and, when `strip` is valid, the 4 px marker at its left edge,
// `strip_inset` px from its top and bottom.
void paint_bar(QPainter* painter, const QRect& bar, const QColor& fill, const QColor& strip, int strip_inset);
// Paints the row's button with the look of `look` (hovered and pressed from the table's state).
void paint_button(QPainter* painter, const RowTableView* table, QPushButton* look, int row);

}  // namespace row_paint

}  // namespace orvane
