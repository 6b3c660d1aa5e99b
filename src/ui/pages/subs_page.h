#pragma once
// The subscriptions page: the table of subscriptions (name, node count, last update, address and a
// "刷新" button per row) and the buttons to add, edit, refresh all and delete. The work behind it
// is SubsController's; the page asks the user and shows the rows. It follows the store's `changed`
// signal. UI thread only.
#include <optional>
#include <string>

#include "ui/pages/titled_page.h"

class QPushButton;

namespace orvane {

class SubListModel;
class SubsController;
class SubTableWidget;

class SubsPage : public TitledPage {
  Q_OBJECT
 public:
  SubsPage(Store& store, SubsController& subs, QWidget* parent = nullptr);

  SubTableWidget* table() const { return _table; }
  SubListModel* model() const { return _model; }
  QPushButton* btn_add() const { return _btn_add; }
  QPushButton* btn_edit() const { return _btn_edit; }
  QPushButton* btn_refresh_all() const { return _btn_all; }
  QPushButton* btn_delete() const { return _btn_delete; }
  // Shown instead of the table while there is no subscription: a line and "添加订阅".
  QWidget* empty_state() const { return _empty; }
  QPushButton* empty_add_button() const { return _btn_empty_add; }

  void refresh() override { refresh_subs(); }
  // Rebuilds the table from the profile; the selected subscription stays selected.
  void refresh_subs();
  // The id of the selected subscription, or nothing.
  std::optional<std::string> _selected_sub() const;

  void _add_sub_dialog();
  void _edit_sub_dialog();
  void _del_sub();

 signals:
  void toast(const QString& text, int msec);

 private:
  SubsController& _subs;
  SubListModel* _model = nullptr;
  SubTableWidget* _table = nullptr;
  QPushButton* _btn_add = nullptr;
  QPushButton* _btn_edit = nullptr;
  QPushButton* _btn_all = nullptr;
  QPushButton* _btn_delete = nullptr;
  QWidget* _empty = nullptr;
  QPushButton* _btn_empty_add = nullptr;
};

}  // namespace orvane
