#include "ui/pages/subs_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>

#include "store/config_store.h"
#include "ui/json_text.h"
#include "ui/message_boxes.h"
#include "ui/subs/sub_dialog.h"
#include "ui/subs/sub_refresh.h"
#include "ui/subs/sub_table.h"

namespace orvane {

namespace {

QPushButton* page_button(const QString& text, const char* object_name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  if (object_name) button->setObjectName(QLatin1String(object_name));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

SubsPage::SubsPage(Store& store, SubsController& subs, QWidget* parent)
    : TitledPage(store, QStringLiteral("订阅管理"), parent), _subs(subs) {
  if (auto* outer = qobject_cast<QVBoxLayout*>(layout())) outer->setSpacing(12);
  QVBoxLayout* page = body();
  page->setSpacing(12);

  _model = new SubListModel(store, this);
  _table = new SubTableWidget(this);
  _table->set_sub_model(_model);
  _table->setItemDelegate(new SubRowDelegate(_table));
  QHeaderView* header = _table->horizontalHeader();
  header->setSectionResizeMode(SubListModel::col_name, QHeaderView::Stretch);
  header->setSectionResizeMode(SubListModel::col_updated, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(SubListModel::col_action, QHeaderView::Fixed);
  _table->setColumnWidth(SubListModel::col_action, 120);
  header->setHighlightSections(false);
  _table->verticalHeader()->hide();
  _table->verticalHeader()->setDefaultSectionSize(48);
  _table->setShowGrid(false);
  _table->setWordWrap(false);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->setFocusPolicy(Qt::NoFocus);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setCursor(Qt::PointingHandCursor);
  connect(_table, &RowTableView::button_clicked, this, [this](int row) {
    const std::string id = _model->sub_id(row);
    if (!id.empty()) _subs._start_sub_refresh(id, false);
  });
  page->addWidget(_table, 1);

  // No subscription yet: what one is for, and the way to add one, instead of an empty table.
  auto* empty = new QFrame(this);
  empty->setObjectName(QStringLiteral("EmptySubs"));
  empty->hide();
  auto* empty_col = new QVBoxLayout(empty);
  empty_col->addStretch();
  auto* line = new QLabel(QStringLiteral("还没有订阅：添加订阅地址后，节点会自动导入并按时更新"), empty);
  line->setObjectName(QStringLiteral("Muted"));
  line->setAlignment(Qt::AlignCenter);
  line->setWordWrap(true);
  empty_col->addWidget(line);
  _btn_empty_add = page_button(QStringLiteral("＋ 添加订阅"), "Primary", empty);
  connect(_btn_empty_add, &QPushButton::clicked, this, &SubsPage::_add_sub_dialog);
  empty_col->addWidget(_btn_empty_add, 0, Qt::AlignHCenter);
  empty_col->addStretch();
  _empty = empty;
  page->addWidget(empty, 1);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _btn_add = page_button(QStringLiteral("＋ 添加订阅"), "Primary", this);
  _btn_edit = page_button(QStringLiteral("✏ 编辑选中"), nullptr, this);
  _btn_all = page_button(QStringLiteral("🔄 刷新全部"), nullptr, this);
  _btn_delete = page_button(QStringLiteral("🗑 删除选中"), nullptr, this);
  connect(_btn_add, &QPushButton::clicked, this, &SubsPage::_add_sub_dialog);
  connect(_btn_edit, &QPushButton::clicked, this, &SubsPage::_edit_sub_dialog);
  connect(_btn_all, &QPushButton::clicked, &_subs, &SubsController::_refresh_all_subs);
  connect(_btn_delete, &QPushButton::clicked, this, &SubsPage::_del_sub);
  for (QPushButton* b : {_btn_add, _btn_edit, _btn_all, _btn_delete}) row->addWidget(b);
  row->addStretch();
  page->addLayout(row);

  connect(&_subs, &SubsController::usage_changed, _model, &SubListModel::usage_changed);
  refresh_subs();
}

void SubsPage::refresh_subs() {
  const std::optional<std::string> picked = _selected_sub();
  _model->rebuild();
  const bool none = _model->rowCount() == 0;
  _table->setVisible(!none);
  _empty->setVisible(none);
  const int row = picked ? _model->row_of(*picked) : -1;
  if (row >= 0)
    _table->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::optional<std::string> SubsPage::_selected_sub() const {
  const QModelIndex current = _table->currentIndex();
  if (!current.isValid()) return std::nullopt;
  const std::string& id = _model->sub_id(current.row());
  if (id.empty() || !_subs.find_sub(id)) return std::nullopt;
  return id;
}

void SubsPage::_add_sub_dialog() {
  const std::optional<SubFields> got = _sub_dialog(window(), QStringLiteral("添加订阅"));
  if (!got) return;
  _subs.add_sub(got->name, got->url, got->ua);
}

void SubsPage::_edit_sub_dialog() {
  const std::optional<std::string> id = _selected_sub();
  if (!id) {
    emit toast(QStringLiteral("请先在列表里选中一个订阅"), 1800);
    return;
  }
  const Json& sub = *_subs.find_sub(*id);
  const std::optional<SubFields> got =
      _sub_dialog(window(), QStringLiteral("编辑订阅"),
                  {json_string(sub, "name"), json_string(sub, "url"), json_string(sub, "ua")});
  if (!got) return;
  _subs.edit_sub(*id, got->name, got->url, got->ua);
}

void SubsPage::_del_sub() {
  const std::optional<std::string> id = _selected_sub();
  if (!id) {
    emit toast(QStringLiteral("请先选中一个订阅"), 1800);
    return;
  }
  const Json& sub = *_subs.find_sub(*id);
  const auto nodes = sub.find("nodes");
  const std::size_t count = nodes != sub.end() && nodes->is_array() ? nodes->size() : 0;
  // Deleting takes the address and every node of the subscription with it: ask first.
  if (!confirm_box(window(), QStringLiteral("删除订阅"),
                   QStringLiteral("确定要删除订阅「%1」及其 %2 个节点吗？").arg(json_string(sub, "name")).arg(count),
                   QStringLiteral("确定"), QStringLiteral("取消"), /*danger=*/true))
    return;
  _subs.delete_sub(*id);
}

}  // namespace orvane
