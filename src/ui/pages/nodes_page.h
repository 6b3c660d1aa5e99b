#pragma once
// The node list page: the usage card of the subscriptions, one chip per source, a search box, the
// line that names the nodes the running core does not have yet (with a reconnect), the node table
// (grouped by source, foldable, sortable by latency) and the toolbar. It picks the node to forward
// through (`_use_node`: a live switch while connected, a connect while not); the switch and the
// batch latency test are workflows of their own (NodeSwitcher, LatencyRun) whose results it shows.
// It follows the store's `changed` signal and the connection control's in-use tag. UI thread only.
#include <QPointer>
#include <QSet>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "ui/nodes/switch_worker.h"
#include "ui/pages/titled_page.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace orvane {

class ConnectionController;
class LatencyBatch;
class LatencyRun;
class NodeSwitcher;
class NodeListModel;
class NodeRowDelegate;
class NodeTableWidget;
struct SourceGroup;

class NodesPage : public TitledPage {
  Q_OBJECT
 public:
  NodesPage(Store& store, ConnectionController& control, QWidget* parent = nullptr);
  ~NodesPage() override;

  NodeTableWidget* table() const { return _table; }
  NodeListModel* model() const { return _model; }
  QWidget* chip_box() const { return _chip_box; }
  QList<QPushButton*> chips() const;
  QFrame* info_card() const { return _info_card; }
  QScrollArea* info_scroll() const { return _info_scroll; }
  QPushButton* btn_info_toggle() const { return _btn_info_toggle; }
  QPushButton* btn_test_all() const { return _btn_test_all; }
  QPushButton* btn_use() const { return _btn_use; }
  QPushButton* btn_edit() const { return _btn_edit; }
  QLineEdit* search_box() const { return _search; }
  QFrame* empty_state() const { return _empty; }
  // "N 个新节点重新连接后生效" with its reconnect button; hidden when the core has every node.
  QFrame* new_nodes_bar() const { return _new_bar; }
  QLabel* new_nodes_label() const { return _new_label; }
  QPushButton* btn_reconnect() const { return _btn_reconnect; }
  QString node_filter() const;
  bool info_collapsed() const { return _info_collapsed; }
  SwitchWorker* switch_worker() const;
  LatencyBatch* batch_worker() const;

  void refresh() override {
    if (!_saving_selection) refresh_nodes();
  }
  // Everything from the profile: chips (when the sources changed), the usage card and the rows.
  void refresh_nodes();
  void update_using_state();
  void refresh_info_card();
  // The node id of the table's current row; nothing without one or on a group header.
  std::optional<std::string> _selected_row() const;

  // Uses the node `id`: a live switch while connected, else stores it and connects.
  void _use_node(const std::string& id);
  void _use_selected();
  // "✏ 编辑": the editor for the selected node; nothing without one.
  void _edit_selected();
  void _start_switch(const std::string& tag, const QString& name, const Json& node);
  // Starts the batch test, or asks the running one to cancel.
  void _test_all();
  // Quit, first step: asks the batch test and every node switch to stop, without waiting.
  void cancel_workers() noexcept;
  // Quit: cancels the batch test and waits for it at most `wait_ms` (its results are dropped).
  void stop_batch(int wait_ms) noexcept;
  // Quit: cancels every node switch still running and waits for them at most `wait_ms` in all; one
  // still running then ends by itself.
  void stop_switch(int wait_ms) noexcept;
  void _set_node_filter(const QString& key);
  void _toggle_info_card();
  void set_sort_by_latency(bool on);
  // Test hook: how a switch measures the node (default: its TCP round trip).
  void set_switch_measure(std::function<std::optional<int>(const Json&)> measure);
  // The count of nodes the running core does not have, on the line above the table.
  void update_new_nodes();

 signals:
  void toast(const QString& text, int msec);
  void netcheck_requested();
  // "添加订阅" of the empty node list: the subscriptions page.
  void subscriptions_requested();

 private:
  void _build();
  // The rows alone, for changes of the view (filter, folding, search, sort): the selected node and
  // the row at the top are kept.
  void _refresh_rows();
  QWidget* _build_empty_state();
  QWidget* _build_info_card();
  QWidget* _build_toolbar();
  QFrame* _build_info_chip(const QString& name, const QStringList& lines);
  void refresh_source_chips(const std::vector<SourceGroup>& signature);
  QWidget* _build_new_nodes_bar();
  void _on_table_cell(int row);
  void _on_switched(bool ok, const QString& name, int ms, const QString& error);
  // Disconnects and connects again, so the core takes the profile as it is now.
  void _reconnect();
  static void _clear_layout(QLayout* layout);

  ConnectionController& _control;
  NodeListModel* _model = nullptr;
  NodeTableWidget* _table = nullptr;
  QFrame* _empty = nullptr;  // shown instead of the table while there is no node
  QFrame* _new_bar = nullptr;
  QLabel* _new_label = nullptr;
  QPushButton* _btn_reconnect = nullptr;
  bool _reconnecting = false;  // the reconnect's stop is under way: connect once it is done
  NodeRowDelegate* _delegate = nullptr;
  QWidget* _chip_box = nullptr;
  QHBoxLayout* _chip_row = nullptr;
  QFrame* _info_card = nullptr;
  QScrollArea* _info_scroll = nullptr;
  QHBoxLayout* _info_rows = nullptr;
  QPushButton* _btn_info_toggle = nullptr;
  QLabel* _info_title = nullptr;
  QLineEdit* _search = nullptr;
  QPushButton* _btn_test_all = nullptr;
  QPushButton* _btn_use = nullptr;
  QPushButton* _btn_edit = nullptr;
  std::optional<std::vector<SourceGroup>> _chip_sig;
  bool _info_collapsed = false;
  int _info_expand_h = 212;
  bool _refreshed = false;
  bool _saving_selection = false;  // the page's own save of `selected` needs no rebuild
  std::unique_ptr<NodeSwitcher> _switcher;
  std::unique_ptr<LatencyRun> _latency;
};

}  // namespace orvane
