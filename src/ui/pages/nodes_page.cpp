/*
 * Builds the node list page and ties its widgets to the profile in the store and to the connection
 * controller. refresh_nodes() is the full refresh: it corrects the source filter, then brings
 * chips, usage card, table rows and the new-nodes bar up to date. Search, filter, sorting and
 * folding change a field of the model and go through _refresh_rows() alone. Choosing a node stores
 * it first, then either starts the engine, switches the running core through the switcher, or
 * leaves it for the next connect. Switch and batch-test results come back as signals, which update
 * toasts, button texts and the row in use.
 */
#include "ui/pages/nodes_page.h"
#include "ui/json_text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>
#include <utility>

#include "log/app_logger.h"
#include "nodes/sub_info.h"
#include "store/config_store.h"
#include "ui/connection_controller.h"
#include "ui/nodes/latency_run.h"
#include "ui/nodes/node_edit.h"
#include "ui/nodes/node_list_model.h"
#include "ui/nodes/node_switcher.h"
#include "ui/nodes/node_table.h"
#include "ui/nodes/switch_worker.h"
#include "ui/subs/sub_usage.h"

namespace orvane {

namespace {

const char* const CHIP_KEY = "chip_key";

// The first `n` characters (not UTF-16 units) of `text`, with "…" when it was longer.
QString cut(const QString& text, int n) {
  // Counting code points keeps a character outside the basic plane, such as an emoji, from being
  // split between its two UTF-16 units. With n = 12 a title of 12 characters comes back unchanged,
  // and one of 13 becomes its first 12 plus the ellipsis.
  const auto chars = text.toUcs4();
  if (chars.size() <= n) return text;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), n) + QStringLiteral("…");
}

// A null object_name leaves the button unnamed, so no style rule that goes by name applies to it.
// NoFocus keeps a click from taking the keyboard focus away from the table or the search field.
QPushButton* tool_button(const QString& text, const char* object_name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  if (object_name) button->setObjectName(QLatin1String(object_name));
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

NodesPage::NodesPage(Store& store, ConnectionController& control, QWidget* parent)
    : TitledPage(store, QStringLiteral("节点列表"), parent),
      _control(control),
      _switcher(std::make_unique<NodeSwitcher>(control)),
      _latency(std::make_unique<LatencyRun>(store, control)) {
  // The widgets and the model have to exist before the connections below, whose handlers use them
  // without a null check.
  _build();
  connect(&_control, &ConnectionController::using_changed, this, [this] { update_using_state(); });
  connect(&_control, &ConnectionController::state_changed, this, [this](ConnectionController::State state) {
    update_using_state();
    update_new_nodes();
    // The stop's worker is released right after this signal: connect once it is.
    if (state == ConnectionController::State::disconnected && std::exchange(_reconnecting, false))
      QTimer::singleShot(0, this, [this] {
        // The state is looked at again because the timer fires on a later turn of the event loop:
        // if something else has begun to connect by then, toggling would act on that connection
        // instead of starting one.
        if (_control.state() == ConnectionController::State::disconnected) _control.toggle_engine();
      });
    else if (state != ConnectionController::State::disconnecting)
      _reconnecting = false;
  });
  // The set of nodes the core knows can change without a change of state, so the count of new
  // nodes follows this signal too.
  connect(&_control, &ConnectionController::core_tags_changed, this, &NodesPage::update_new_nodes);
  connect(_switcher.get(), &NodeSwitcher::switched, this, &NodesPage::_on_switched);
  connect(_latency.get(), &LatencyRun::progress, this, [this](int done, int total) {
    _btn_test_all->setText(QStringLiteral("⏹ 取消测速 %1/%2").arg(done).arg(total));
  });
  connect(_latency.get(), &LatencyRun::node_changed, this, [this](const std::string& id) { _model->node_changed(id); });
  // The end of a run puts the button back to its starting text, whatever the reason for the end,
  // and passes on the run's own message.
  connect(_latency.get(), &LatencyRun::ended, this, [this](const QString& text, int msec) {
    _btn_test_all->setText(QStringLiteral("⚡ 全部测速"));
    emit toast(text, msec);
  });
}

NodesPage::~NodesPage() {
  // A running batch test and every switch are cancelled and waited for before the page goes.
  _latency.reset();
  // Both resets stand in the destructor's body, while the model and the child widgets still exist,
  // since signals of these two objects lead to handlers that use them.
  _switcher.reset();
}

SwitchWorker* NodesPage::switch_worker() const { return _switcher->current(); }

LatencyBatch* NodesPage::batch_worker() const { return _latency->batch(); }

void NodesPage::set_switch_measure(std::function<std::optional<int>(const Json&)> measure) {
  _switcher->set_measure(std::move(measure));
}

// Widgets are added in the order they appear from top to bottom. The table and the empty state
// both have stretch 1 and share one place: _refresh_rows() shows exactly one of them.
void NodesPage::_build() {
  QVBoxLayout* page = body();
  page->setSpacing(8);
  if (auto* outer = qobject_cast<QVBoxLayout*>(layout())) outer->setSpacing(8);

  page->addWidget(_build_info_card());

  auto* filter_row = new QHBoxLayout;
  filter_row->setContentsMargins(0, 0, 0, 0);
  filter_row->setSpacing(8);
  _chip_box = new QWidget(this);
  _chip_row = new QHBoxLayout(_chip_box);
  _chip_row->setContentsMargins(2, 0, 2, 0);
  _chip_row->setSpacing(8);
  // This stretch stays the last item of the row for the page's whole life. It pushes the chips to
  // the left, and both chips() and refresh_source_chips() count on it being there.
  _chip_row->addStretch();
  filter_row->addWidget(_chip_box, 1);
  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("NodeSearch"));
  _search->setPlaceholderText(QStringLiteral("搜索名称 / 服务器 / 类型"));
  _search->setClearButtonEnabled(true);
  _search->setFixedWidth(240);
  // The handler runs on each change of the text and rebuilds only the rows; it uses _model, which
  // is created further down, before any text can be entered.
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    _model->search = text;
    _refresh_rows();
  });
  filter_row->addWidget(_search);
  page->addLayout(filter_row);
  page->addWidget(_build_new_nodes_bar());

  _model = new NodeListModel(store(), this);
  _table = new NodeTableWidget(this);
  _table->set_node_model(_model);
  _delegate = new NodeRowDelegate(_table, window());
  _table->setItemDelegate(_delegate);
  QHeaderView* header = _table->horizontalHeader();
  header->setSectionResizeMode(NodeListModel::col_name, QHeaderView::Stretch);
  // Entry 0 is a placeholder, as the loop starts at column 1. The other four add up to 530 pixels,
  // and the stretching name column takes the rest. A column added to the model needs an entry
  // here, because the loop runs to column_count.
  const int widths[] = {0, 104, 210, 92, 124};
  for (int col = 1; col < NodeListModel::column_count; ++col) {
    header->setSectionResizeMode(col, QHeaderView::Fixed);
    _table->setColumnWidth(col, widths[col]);
  }
  // Needed for sectionClicked below, which turns the sorting by latency on and off.
  header->setSectionsClickable(true);
  header->setHighlightSections(false);
  header->setToolTip(QString());
  _table->setIconSize(QSize(28, 20));
  _table->setWordWrap(false);
  _table->verticalHeader()->hide();
  _table->verticalHeader()->setDefaultSectionSize(48);
  _table->verticalHeader()->setMinimumSectionSize(20);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->setShowGrid(false);
  _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Focus only from a click or Tab, so the keyboard can walk the rows and use one (Enter, Space).
  _table->setFocusPolicy(Qt::StrongFocus);
  // A single click does something only on a group header row, which _on_table_cell() folds or
  // unfolds; on a node row it merely selects.
  connect(_table, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { _on_table_cell(index.row()); });
  connect(_table, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
    if (!_model->is_header(index.row())) _use_selected();
  });
  // The id is a copy of its own, so nothing that _use_node() sets off in the model can change it
  // midway. Rows without a node give an empty id and are ignored.
  connect(_table, &NodeTableWidget::use_clicked, this, [this](int row) {
    const std::string id = _model->node_id(row);
    if (!id.empty()) _use_node(id);
  });
  connect(_table, &NodeTableWidget::header_clicked, this, &NodesPage::_on_table_cell);
  connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
    if (section == NodeListModel::col_latency) set_sort_by_latency(!_model->sort_by_latency);
  });
  page->addWidget(_table, 1);
  page->addWidget(_build_empty_state(), 1);
  page->addWidget(_build_toolbar());
}

QWidget* NodesPage::_build_empty_state() {
  _empty = new QFrame(this);
  _empty->setObjectName(QStringLiteral("EmptyNodes"));
  _empty->hide();
  auto* col = new QVBoxLayout(_empty);
  col->addStretch();
  auto* line = new QLabel(QStringLiteral("还没有节点：粘贴分享链接，或添加一个订阅"), _empty);
  line->setObjectName(QStringLiteral("Muted"));
  line->setAlignment(Qt::AlignCenter);
  col->addWidget(line);
  auto* row = new QHBoxLayout;
  row->addStretch();
  // The click handler outlives this function, so it captures toast_fn by value; a reference would
  // dangle as soon as the function returns.
  const ToastFn toast_fn = [this](const QString& text) { emit toast(text, 1800); };
  QPushButton* paste = tool_button(QStringLiteral("📥 粘贴链接"), "Primary", _empty);
  connect(paste, &QPushButton::clicked, this, [this, toast_fn] { paste_import(window(), store(), toast_fn); });
  QPushButton* subs = tool_button(QStringLiteral("⟳ 添加订阅"), nullptr, _empty);
  connect(subs, &QPushButton::clicked, this, &NodesPage::subscriptions_requested);
  row->addWidget(paste);
  row->addWidget(subs);
  row->addStretch();
  col->addLayout(row);
  col->addStretch();
  return _empty;
}

QWidget* NodesPage::_build_new_nodes_bar() {
  _new_bar = new QFrame(this);
  _new_bar->setObjectName(QStringLiteral("CardSoft"));
  _new_bar->hide();
  auto* row = new QHBoxLayout(_new_bar);
  row->setContentsMargins(14, 6, 8, 6);
  _new_label = new QLabel(_new_bar);
  _new_label->setObjectName(QStringLiteral("NewNodesLine"));
  row->addWidget(_new_label, 1);
  _btn_reconnect = tool_button(QStringLiteral("⟳ 重新连接"), nullptr, _new_bar);
  connect(_btn_reconnect, &QPushButton::clicked, this, &NodesPage::_reconnect);
  row->addWidget(_btn_reconnect);
  return _new_bar;
}

// Counts nodes only while connected; in any other state the count is 0 and the bar is hidden. With
// 3 nodes unknown to the core the line starts with "3", and at 0 the old text simply stays in the
// hidden label.
void NodesPage::update_new_nodes() {
  const std::size_t fresh =
      _control.state() == ConnectionController::State::connected ? nodes_new_to_core(store(), _control).size() : 0;
  if (fresh > 0) _new_label->setText(QStringLiteral("%1 个新节点重新连接后生效").arg(fresh));
  _new_bar->setVisible(fresh > 0);
}

void NodesPage::_reconnect() {
  // toggle_engine() stops or starts depending on the state, so it may be called here only when
  // connected and with no worker busy.
  if (_control.state() != ConnectionController::State::connected || _control.worker_running()) return;
  app_logger::info(QStringLiteral("重新连接，使新节点生效"));
  // This function does only the first half, the stop. The flag is set before the toggle so that a
  // state signal sent from within the call already finds it; the state_changed handler clears it
  // and starts the engine again.
  _reconnecting = true;
  _control.toggle_engine();
}

QWidget* NodesPage::_build_info_card() {
  _info_card = new QFrame(this);
  _info_card->setObjectName(QStringLiteral("CardSoft"));
  // The height is fixed, so the number of usage lines in a chip does not move the table below;
  // _toggle_info_card() changes it between two values.
  _info_card->setFixedHeight(_info_expand_h);
  _info_card->hide();
  auto* col = new QVBoxLayout(_info_card);
  col->setContentsMargins(16, 10, 12, 8);
  col->setSpacing(6);
  auto* head = new QHBoxLayout;
  _info_title = new QLabel(QStringLiteral("订阅信息（流量随使用自动刷新）"), _info_card);
  _info_title->setStyleSheet(QStringLiteral("font-weight: 700; color: #3370ff; font-size: 13px;"));
  _info_title->setFixedHeight(24);
  head->addWidget(_info_title);
  head->addStretch();
  _btn_info_toggle = tool_button(QStringLiteral("收起 ▲"), "LinkBtn", _info_card);
  connect(_btn_info_toggle, &QPushButton::clicked, this, &NodesPage::_toggle_info_card);
  head->addWidget(_btn_info_toggle);
  col->addLayout(head);
  _info_scroll = new QScrollArea(_info_card);
  _info_scroll->setFrameShape(QFrame::NoFrame);
  // The holder grows with the viewport, but its fixed-width chips keep it from shrinking below
  // their sum, and from there on the horizontal scroll bar appears.
  _info_scroll->setWidgetResizable(true);
  _info_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _info_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _info_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* holder = new QWidget(_info_scroll);
  holder->setAttribute(Qt::WA_TranslucentBackground);
  holder->setStyleSheet(QStringLiteral("background: transparent;"));
  _info_rows = new QHBoxLayout(holder);
  _info_rows->setContentsMargins(0, 0, 6, 0);
  _info_rows->setSpacing(10);
  // QScrollArea wants the widget's layout in place before setWidget(), hence the creation of
  // _info_rows above.
  _info_scroll->setWidget(holder);
  _info_scroll->viewport()->setAutoFillBackground(false);
  col->addWidget(_info_scroll, 1);
  return _info_card;
}

QWidget* NodesPage::_build_toolbar() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  // Eight buttons: a little less room between them keeps the row within the window's default width.
  row->setSpacing(6);
  const ToastFn toast_fn = [this](const QString& text) { emit toast(text, 1800); };
  QPushButton* add = tool_button(QStringLiteral("＋ 添加节点"), "Primary", bar);
  connect(add, &QPushButton::clicked, this, [this, toast_fn] { add_node(window(), store(), toast_fn); });
  _btn_edit = tool_button(QStringLiteral("✏ 编辑"), nullptr, bar);
  connect(_btn_edit, &QPushButton::clicked, this, &NodesPage::_edit_selected);
  QPushButton* paste = tool_button(QStringLiteral("📥 粘贴导入"), nullptr, bar);
  connect(paste, &QPushButton::clicked, this, [this, toast_fn] { paste_import(window(), store(), toast_fn); });
  QPushButton* import = tool_button(QStringLiteral("📂 导入文件"), nullptr, bar);
  connect(import, &QPushButton::clicked, this, [this, toast_fn] { import_files(window(), store(), toast_fn); });
  _btn_test_all = tool_button(QStringLiteral("⚡ 全部测速"), nullptr, bar);
  // One button both starts and cancels the batch test; _test_all() finds out which of the two
  // happened.
  connect(_btn_test_all, &QPushButton::clicked, this, &NodesPage::_test_all);
  QPushButton* check = tool_button(QStringLiteral("🔎 一键检测"), nullptr, bar);
  connect(check, &QPushButton::clicked, this, &NodesPage::netcheck_requested);
  _btn_use = tool_button(QStringLiteral("▶ 连接此节点"), "Primary", bar);
  connect(_btn_use, &QPushButton::clicked, this, &NodesPage::_use_selected);
  QPushButton* remove = tool_button(QStringLiteral("🗑 删除"), nullptr, bar);
  // The selection is read at the moment of the click. With no node selected, delete_node()
  // receives an empty id.
  connect(remove, &QPushButton::clicked, this,
          [this, toast_fn] { delete_node(window(), store(), _selected_row().value_or(std::string()), toast_fn); });
  for (QPushButton* b : {add, _btn_edit, paste, import, _btn_test_all, check, _btn_use, remove}) row->addWidget(b);
  row->addStretch();
  return bar;
}

// Goes by the layout and not by the children of _chip_box, so chips already taken out but still
// waiting for deletion are not listed. The closing stretch has no widget and drops out through the
// cast.
QList<QPushButton*> NodesPage::chips() const {
  QList<QPushButton*> list;
  for (int i = 0; i < _chip_row->count(); ++i)
    if (auto* chip = qobject_cast<QPushButton*>(_chip_row->itemAt(i)->widget())) list << chip;
  return list;
}

QString NodesPage::node_filter() const { return _model->filter; }

// ---- refresh ----

void NodesPage::refresh_nodes() {
  // A filter whose source has gone from the profile falls back to "all". This comes before the
  // chips and rows are refreshed, since both read the filter.
  const std::vector<SourceGroup> groups = source_groups(store().data());
  bool known = _model->filter == QLatin1String("all");
  for (const SourceGroup& g : groups) known = known || g.key == _model->filter;
  if (!known) _model->filter = QStringLiteral("all");
  // The chips are rebuilt only when the groups differ from those they were last made from;
  // otherwise _refresh_rows() just sets their checked state.
  if (!_chip_sig || *_chip_sig != groups) refresh_source_chips(groups);
  refresh_info_card();
  _refresh_rows();
  update_new_nodes();
}

void NodesPage::_refresh_rows() {
  // A click on a checkable button flips it by itself, so clicking the active chip would leave it
  // unchecked; this sets each chip according to the filter again.
  for (QPushButton* chip : chips()) chip->setChecked(chip->property(CHIP_KEY).toString() == _model->filter);

  // What the user looks at survives the rebuild: the selected node and the row at the top.
  const std::optional<std::string> picked = _selected_row();
  QString anchor_group;
  std::string anchor_node;
  // rowAt(0) is negative when no row lies at the top edge. For a header row the node id is empty,
  // and only the group serves as the anchor.
  if (const int top = _table->rowAt(0); top >= 0) {
    anchor_node = _model->node_id(top);
    anchor_group = _model->group_key(top);
  }

  _model->rebuild();
  _table->apply_row_layout();
  // From here on update_using_state() does its work; it is set before the call at the end of this
  // function, which would otherwise do nothing on the first refresh.
  _refreshed = true;
  // No node at all (not merely none that the filter shows): the two ways to add some instead.
  const bool no_nodes = store().all_nodes().empty();
  _table->setVisible(!no_nodes);
  _empty->setVisible(no_nodes);

  // First choice is the row selected before the rebuild, then the node stored as "selected" in the
  // profile. If the filter or a folded group hides both, row stays negative and nothing is
  // selected here.
  int row = picked ? _model->row_of(*picked) : -1;
  if (row < 0) {
    const auto it = store().data().find("selected");
    if (it != store().data().end() && it->is_string()) row = _model->row_of(it->get<std::string>());
  }
  if (row >= 0)
    _table->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The scroll position is restored after the selection, because making a row current can itself
  // scroll the view. The same node goes to the top if it still has a row, else the first row of
  // its group, else the table starts from the top.
  int top = -1;
  if (!anchor_node.empty()) top = _model->row_of(anchor_node);
  for (int r = 0; top < 0 && !anchor_group.isEmpty() && r < _model->rowCount(); ++r)
    if (_model->group_key(r) == anchor_group) top = r;
  if (top >= 0)
    _table->scrollTo(_model->index(top, 0), QAbstractItemView::PositionAtTop);
  else
    _table->scrollToTop();
  update_using_state();
}

void NodesPage::refresh_source_chips(const std::vector<SourceGroup>& signature) {
  // Stops at one item, the stretch at the end of the row.
  while (_chip_row->count() > 1) {
    QLayoutItem* item = _chip_row->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();  // a chip may be the sender of the click that got here
    }
    delete item;
  }
  auto add_chip = [this](const QString& text, const QString& key) {
    QPushButton* chip = tool_button(text, "Chip", _chip_box);
    chip->setCheckable(true);
    chip->setChecked(key == _model->filter);
    chip->setProperty(CHIP_KEY, key);
    connect(chip, &QPushButton::clicked, this, [this, key] { _set_node_filter(key); });
    // Inserting at count() - 1 puts the chip just before the stretch: the first goes to index 0,
    // the second to index 1, so the chips keep the order of the calls.
    _chip_row->insertWidget(_chip_row->count() - 1, chip);
  };
  add_chip(QStringLiteral("★ 全部节点"), QStringLiteral("all"));
  for (const SourceGroup& g : signature)
    add_chip(cut(g.title, 12) + QStringLiteral(" · ") + QString::number(g.count), g.key);
  // Remembered for the comparison in refresh_nodes(), which skips this rebuild while the groups
  // stay equal.
  _chip_sig = signature;
}

void NodesPage::_set_node_filter(const QString& key) {
  _model->filter = key;
  // The profile is unchanged: the chips and the usage card stay, the rows follow the filter.
  _refresh_rows();
}

void NodesPage::set_sort_by_latency(bool on) {
  _model->sort_by_latency = on;
  _refresh_rows();
}

void NodesPage::_on_table_cell(int row) {
  // Takes any row, as it is called for every click in the table, and ignores those that are not
  // headers. The folded state is kept by group key, not by row number, and so survives rebuilding
  // and sorting.
  if (!_model->is_header(row)) return;
  const QString key = _model->group_key(row);
  if (_model->collapsed.contains(key))
    _model->collapsed.remove(key);
  else
    _model->collapsed.insert(key);
  _refresh_rows();
}

void NodesPage::update_using_state() {
  // Signals of the controller can arrive before the first refresh, when the model has no rows yet.
  if (!_refreshed) return;
  _model->set_using(_control.backend().running(), _control.using_tag());
}

std::optional<std::string> NodesPage::_selected_row() const {
  // Goes by the current index. No current row, a header row and an empty id all come back as
  // nullopt, so callers need only one check.
  const QModelIndex current = _table->currentIndex();
  if (!current.isValid() || _model->is_header(current.row())) return std::nullopt;
  const std::string& id = _model->node_id(current.row());
  if (id.empty()) return std::nullopt;
  return id;
}

// ---- usage card ----

void NodesPage::_clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Without a parent the widget leaves the card at once, although its deletion waits for the
      // event loop.
      w->setParent(nullptr);
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      // For a nested layout the item is the layout itself, so it has to be emptied before the
      // delete below; otherwise its widgets would stay behind in the parent.
      _clear_layout(inner);
    }
    delete item;
  }
}

QFrame* NodesPage::_build_info_chip(const QString& name, const QStringList& lines) {
  // Created without a parent; adding it to _info_rows in refresh_info_card() gives it one.
  auto* chip = new QFrame;
  chip->setObjectName(QStringLiteral("InfoChip"));
  chip->setFixedWidth(276);
  auto* col = new QVBoxLayout(chip);
  col->setContentsMargins(12, 7, 12, 7);
  col->setSpacing(2);
  auto* title = new QLabel(chip);
  title->setObjectName(QStringLiteral("InfoChipTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setFixedHeight(20);
  title->ensurePolished();  // the style sheet's font decides where the name is cut
  // Of the chip's 276 pixels the two side margins of 12 leave 252, so text cut to 244 here and 246
  // below has a few to spare. Cutting in the middle keeps both ends of the name readable, and the
  // tooltip holds it whole.
  title->setText(title->fontMetrics().elidedText(name, Qt::ElideMiddle, 244));
  title->setToolTip(name);
  col->addWidget(title);
  // At most six lines are shown, and mid() copes with a shorter list.
  for (const QString& line : lines.mid(0, 6)) {
    auto* label = new QLabel(chip);
    label->setObjectName(QStringLiteral("InfoLine"));
    label->setTextFormat(Qt::PlainText);
    label->ensurePolished();
    label->setText(label->fontMetrics().elidedText(line, Qt::ElideRight, 246));
    label->setToolTip(line);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    col->addWidget(label);
  }
  col->addStretch();
  return chip;
}

void NodesPage::refresh_info_card() {
  // The card is built anew each time. Entries that are not objects or yield no usage lines get no
  // chip.
  _clear_layout(_info_rows);
  int groups = 0;
  const Json& data = store().data();
  if (const auto subs = data.find("subscriptions"); subs != data.end() && subs->is_array()) {
    for (const Json& sub : *subs) {
      if (!sub.is_object()) continue;
      const QStringList lines = sub_usage_lines(sub);
      if (lines.isEmpty()) continue;
      const bool named = sub.contains("name") && sub["name"].is_string();
      QFrame* chip = _build_info_chip(named ? json_text(sub, "name") : QStringLiteral("订阅"), lines);
      // A plan about to end or run out of traffic says so at the top of its chip.
      const QDate today = QDate::currentDate();
      if (const QString badge = warning_badge(usage_warning(lines, today), today); !badge.isEmpty()) {
        auto* warn = new QLabel(QStringLiteral("⚠ ") + badge, chip);
        warn->setObjectName(QStringLiteral("InfoWarn"));
        warn->setStyleSheet(QStringLiteral("color: #b54708; font-weight: 700; font-size: 11px;"));
        // Index 0 is the title, so the badge lands between it and the first usage line. The cast
        // holds because _build_info_chip() always gives the chip a QVBoxLayout.
        static_cast<QVBoxLayout*>(chip->layout())->insertWidget(1, warn);
      }
      _info_rows->addWidget(chip);
      ++groups;
    }
  }
  // With no chip the card disappears altogether. Otherwise the stretch below keeps a few chips at
  // the left; it is removed with them at the next refresh.
  if (groups == 0) {
    _info_card->hide();
    return;
  }
  _info_rows->addStretch();
  _info_card->show();
}

void NodesPage::_toggle_info_card() {
  _info_collapsed = !_info_collapsed;
  _info_scroll->setVisible(!_info_collapsed);
  // Folded, 48 pixels hold the 24-pixel title with the margins of 10 above and 8 below, 42 in all.
  // The scroll area is hidden as well, so it claims no room.
  _info_card->setFixedHeight(_info_collapsed ? 48 : _info_expand_h);
  _btn_info_toggle->setText(_info_collapsed ? QStringLiteral("展开 ▼") : QStringLiteral("收起 ▲"));
}

// ---- switching ----

void NodesPage::_use_selected() {
  if (const auto id = _selected_row()) _use_node(*id);
}

void NodesPage::_edit_selected() {
  const std::optional<std::string> id = _selected_row();
  if (!id) return;
  // The running core keeps the node as it was: an edit of the node in use counts from the next
  // connect, and the core is not touched from here.
  const bool in_use = _control.backend().running() && _control.using_tag() == "p-" + *id;
  edit_node(
      window(), store(), *id, [this](const QString& text) { emit toast(text, 2400); }, in_use);
}

void NodesPage::_use_node(const std::string& id) {
  // An id that is no longer in the profile ends the call without a message.
  const Json* found = store().find_node(id);
  if (!found) return;
  const Json node = *found;  // the save below may refresh the list; keep what this needs
  const std::string tag = "p-" + id;
  const QString name = json_text(node, "name");
  const bool running = _control.backend().running();
  if (running && _control.using_tag() == tag) {
    emit toast(QStringLiteral("该节点正在使用中"), 1200);
    return;
  }
  // A node the running core does not have cannot be selected through it: it is stored for the
  // next connect, and the line above the table offers that connect.
  const std::set<std::string>* in_core = running ? _control.core_tags() : nullptr;
  // Without a tag list from the core the node counts as known, and the switch is attempted.
  const bool new_to_core = in_core && !in_core->count(tag);
  // Stored before anything else happens, because a connection started below takes its node from
  // here.
  store().data()["selected"] = id;
  {
    // Only the selection changed: the rows stay, the used node's row becomes the selected one.
    _saving_selection = true;
    // The flag covers just this call, so only what runs during the save can see it. A failed save
    // is logged and the switch goes on with the selection held in memory.
    const Status saved = store().save();
    _saving_selection = false;
    if (!saved.ok()) app_logger::warn(QStringLiteral("保存配置失败：") + QString::fromStdString(saved.error()));
  }
  // The row is negative when the filter or a folded group hides the node; the selection in the
  // table then stays as it was.
  if (const int row = _model->row_of(id); row >= 0)
    _table->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                              QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Returns before set_using(), so the page goes on showing the node the core really uses.
  if (new_to_core) {
    emit toast(QStringLiteral("%1 是新节点，重新连接后生效").arg(name), 2400);
    return;
  }
  // Name and tag are set ahead of the result, so the page shows the new node at once;
  // _on_switched() brings the row in use up to date when the result arrives.
  _control.show_node(name);
  _control.set_using(tag);
  update_using_state();
  if (!running) {
    // The connection picks up the stored node and switches to it once the core runs.
    _control.toggle_engine();
    return;
  }
  emit toast(QStringLiteral("正在切换到 %1…").arg(name), 1200);
  app_logger::info(QStringLiteral("手动切换节点 → ") + name);
  _start_switch(tag, name, node);
}

void NodesPage::_start_switch(const std::string& tag, const QString& name, const Json& node) {
  _switcher->start(tag, name, node);
}

// The latency is named only when it is above 0: 85 gives "（85 ms）" after the name, while 0 or less
// gives the name alone. A failure without a text of its own is reported as an unreachable node.
void NodesPage::_on_switched(bool ok, const QString& name, int ms, const QString& error) {
  if (!ok)
    emit toast(QStringLiteral("切换失败：%1，建议更换节点").arg(error.isEmpty() ? QStringLiteral("节点不可达") : error),
               1800);
  else if (ms > 0)
    emit toast(QStringLiteral("已切换：%1（%2 ms）").arg(name).arg(ms), 1800);
  else
    emit toast(QStringLiteral("已切换：") + name, 1800);
  update_using_state();
}

// ---- batch test ----

void NodesPage::_test_all() {
  const int n = static_cast<int>(store().all_nodes().size());
  // toggle() starts a run or cancels the one under way and tells which. When cancelling, the
  // button keeps its text until the run's ended signal resets it.
  switch (_latency->toggle()) {
    case LatencyRun::Toggle::cancelling:
      emit toast(QStringLiteral("正在取消测速…"), 1800);
      break;
    case LatencyRun::Toggle::no_nodes:
      emit toast(QStringLiteral("没有可测速的节点"), 1800);
      break;
    case LatencyRun::Toggle::started:
      // Shows the total until the first progress signal replaces the text with the run's own
      // numbers.
      _btn_test_all->setText(QStringLiteral("⏹ 取消测速 0/%1").arg(n));
      emit toast(QStringLiteral("正在经各节点实测真实延迟…"), 1800);
      break;
    case LatencyRun::Toggle::unavailable:
      break;
  }
}

void NodesPage::cancel_workers() noexcept {
  _latency->cancel();
  _switcher->cancel_all();
}

void NodesPage::stop_batch(int wait_ms) noexcept {
  try {
    // With no run under way the button is left alone.
    if (!_latency->running()) return;
    _latency->stop(wait_ms);
    // The text is reset here directly, so it does not depend on the ended signal being delivered.
    // The catch around it is needed because an exception leaving a noexcept function would end the
    // program.
    _btn_test_all->setText(QStringLiteral("⚡ 全部测速"));
  } catch (...) {
  }
}

void NodesPage::stop_switch(int wait_ms) noexcept { _switcher->stop(wait_ms); }

}  // namespace orvane
