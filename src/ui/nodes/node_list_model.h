#pragma once
// The rows of the node list: group headers and node rows, by source (hand-made nodes, then each
// subscription), filtered to one source, folded per group, searched and optionally sorted by
// latency. A row holds a node id (or a group), never a node record: the texts are read from the
// store when a row is painted, through its id index. A latency result or a change of the node in
// use updates that one row. UI thread only.
#include <QAbstractTableModel>
#include <QSet>
#include <QString>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace orvane {

class Store;

// One source of nodes as the list groups them.
struct SourceGroup {
  QString key;    // "local" or "sub:" + the subscription's id
  QString title;  // "★ 本地节点", the subscription's name, or "未命名订阅"
  int count = 0;  // nodes in the source
  bool operator==(const SourceGroup& other) const {
    return key == other.key && title == other.title && count == other.count;
  }
};

// The sources of the profile that hold nodes, in list order.
std::vector<SourceGroup> source_groups(const Json& profile);

class NodeListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { col_name, col_type, col_server, col_latency, col_action, column_count };
  enum Role { node_id_role = Qt::UserRole + 1, group_key_role };

  explicit NodeListModel(Store& store, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Rebuilds every row from the store with the current view settings (one model reset).
  void rebuild();

  // View settings; each takes effect with the next rebuild.
  QString filter;           // "all" or a group key
  QSet<QString> collapsed;  // group keys whose nodes are hidden
  QString search;           // case-insensitive part of name, server or type; "" for all
  bool sort_by_latency = false;

  const std::vector<SourceGroup>& groups() const { return _groups; }

  bool is_header(int row) const;
  // The group key of a header row, else "".
  QString group_key(int row) const;
  // The node id of a node row, else "".
  const std::string& node_id(int row) const;
  // The record of a node row, for immediate use on the UI thread (resolved through the store).
  const Json* node(int row) const;
  // The first row showing `id`, or -1.
  int row_of(const std::string& id) const;

  // The in-use mark: whether the core runs and the outbound tag in use. Re-marks only the rows
  // whose mark changes.
  void set_using(bool running, const std::optional<std::string>& tag);
  bool running() const { return _running; }
  const std::optional<std::string>& using_tag() const { return _using_tag; }
  bool in_use(int row) const;

  // The record of `id` changed (its latency): repaints its row when shown.
  void node_changed(const std::string& id);

 private:
  struct Row {
    int group;       // index into _groups
    std::string id;  // empty for a header row
  };
  void _row_changed(int row);
  std::optional<std::string> _in_use_id() const;

  Store& _store;
  std::vector<SourceGroup> _groups;
  std::vector<Row> _rows;
  std::unordered_map<std::string, int> _row_of;
  bool _running = false;
  std::optional<std::string> _using_tag;
};

}  // namespace orvane
