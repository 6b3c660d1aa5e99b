#pragma once
// The pointing-hand cursor over everything that can be clicked: buttons of every kind, combo boxes,
// check boxes, tables and lists, the connection switch and the toast. One rule for the whole
// program: the application's filter (AllHandCursor) applies it to each such widget when it is shown,
// and apply_hand_cursors to a tree built before any filter runs (a window, a dialog). UI thread.
class QWidget;

namespace orvane {

// Whether `widget` takes the pointing hand.
bool wants_hand_cursor(const QWidget* widget);

// Gives the pointing hand to every widget under `root` that wants it (not `root` itself).
void apply_hand_cursors(QWidget* root);

}  // namespace orvane
