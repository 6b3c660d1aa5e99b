#include "ui/nodes/node_list_model.h"
#include "ui/json_text.h"

#include <QColor>

#include <algorithm>
#include <climits>

#include "engine/engine.h"
#include "store/config_store.h"
#include "ui/nodes/node_rows.h"

namespace orvane {

namespace {

// The lower-cased form of ASCII letters; other bytes unchanged (CJK text has no case).
void ascii_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool contains_lower(const Json& node, const char* key, const std::string& needle, std::string& scratch) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return false;
  scratch = it->get_ref<const std::string&>();
  ascii_lower(scratch);
  return scratch.find(needle) != std::string::npos;
}

// The subscriptions' node lists and the hand-made list, as source_groups orders them.
template <class Fn>
void for_each_source(const Json& profile, Fn&& fn) {
  if (!profile.is_object()) return;
  if (const auto it = profile.find("proxies"); it != profile.end() && it->is_array() && !it->empty())
    fn(SourceGroup{QStringLiteral("local"), QStringLiteral("★ 本地节点"), static_cast<int>(it->size())}, *it);
  const auto subs = profile.find("subscriptions");
  if (subs == profile.end() || !subs->is_array()) return;
  for (const Json& sub : *subs) {
    if (!sub.is_object()) continue;
    const auto nodes = sub.find("nodes");
    if (nodes == sub.end() || !nodes->is_array() || nodes->empty()) continue;
    QString title = json_text(sub, "name");
    if (title.isEmpty()) title = QStringLiteral("未命名订阅");
    fn(SourceGroup{QStringLiteral("sub:") + json_text(sub, "id"), title, static_cast<int>(nodes->size())}, *nodes);
  }
}

}  // namespace

std::vector<SourceGroup> source_groups(const Json& profile) {
  std::vector<SourceGroup> groups;
  for_each_source(profile, [&](SourceGroup group, const Json&) { groups.push_back(std::move(group)); });
  return groups;
}

NodeListModel::NodeListModel(Store& store, QObject* parent)
    : QAbstractTableModel(parent), filter(QStringLiteral("all")), _store(store) {}

int NodeListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int NodeListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

void NodeListModel::rebuild() {
  beginResetModel();
  _groups.clear();
  _rows.clear();
  _row_of.clear();
  std::string needle = search.trimmed().toStdString();
  ascii_lower(needle);
  std::string scratch;
  std::vector<std::pair<long long, std::string>> sorted;
  for_each_source(_store.data(), [&](SourceGroup group, const Json& nodes) {
    const int g = static_cast<int>(_groups.size());
    const QString key = group.key;
    _groups.push_back(std::move(group));
    if (filter != QLatin1String("all") && filter != key) return;
    const size_t header = _rows.size();
    _rows.push_back(Row{g, {}});
    if (collapsed.contains(key)) return;
    sorted.clear();
    for (const Json& node : nodes) {
      if (!node.is_object()) continue;
      const auto id = node.find("id");
      if (id == node.end() || !id->is_string()) continue;
      if (!needle.empty() && !contains_lower(node, "name", needle, scratch) &&
          !contains_lower(node, "server", needle, scratch) && !contains_lower(node, "type", needle, scratch))
        continue;
      if (sort_by_latency) {
        // Answered nodes first, fastest first; timeouts, then nodes without a figure, keep their order.
        const auto it = node.find("latency");
        const auto ms = it == node.end() ? std::nullopt : latency_value(*it);
        const long long rank = !ms || *ms == 0 ? LLONG_MAX : *ms < 0 ? LLONG_MAX - 1 : *ms;
        sorted.emplace_back(rank, id->get<std::string>());
      } else {
        _rows.push_back(Row{g, id->get<std::string>()});
      }
    }
    if (sort_by_latency) {
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [rank, id] : sorted) _rows.push_back(Row{g, std::move(id)});
    }
    // A search hides the groups it finds nothing in.
    if (!needle.empty() && _rows.size() == header + 1) _rows.pop_back();
  });
  _row_of.reserve(_rows.size());
  for (size_t i = 0; i < _rows.size(); ++i)
    if (!_rows[i].id.empty()) _row_of.emplace(_rows[i].id, static_cast<int>(i));
  endResetModel();
}

bool NodeListModel::is_header(int row) const {
  return row >= 0 && row < rowCount() && _rows[static_cast<size_t>(row)].id.empty();
}

QString NodeListModel::group_key(int row) const {
  return is_header(row) ? _groups[static_cast<size_t>(_rows[static_cast<size_t>(row)].group)].key : QString();
}

const std::string& NodeListModel::node_id(int row) const {
  static const std::string none;
  return row >= 0 && row < rowCount() ? _rows[static_cast<size_t>(row)].id : none;
}

const Json* NodeListModel::node(int row) const {
  const std::string& id = node_id(row);
  return id.empty() ? nullptr : _store.find_node(id);
}

int NodeListModel::row_of(const std::string& id) const {
  const auto it = _row_of.find(id);
  return it == _row_of.end() ? -1 : it->second;
}

std::optional<std::string> NodeListModel::_in_use_id() const {
  if (!_running || !_using_tag || _using_tag->rfind("p-", 0) != 0) return std::nullopt;
  return _using_tag->substr(2);
}

bool NodeListModel::in_use(int row) const {
  const auto id = _in_use_id();
  return id && !node_id(row).empty() && node_id(row) == *id;
}

void NodeListModel::set_using(bool running, const std::optional<std::string>& tag) {
  const auto before = _in_use_id();
  _running = running;
  _using_tag = tag;
  const auto after = _in_use_id();
  if (before == after) return;
  for (const auto& id : {before, after})
    if (id) _row_changed(row_of(*id));
}

void NodeListModel::node_changed(const std::string& id) { _row_changed(row_of(id)); }

void NodeListModel::_row_changed(int row) {
  if (row < 0) return;
  emit dataChanged(index(row, 0), index(row, column_count - 1));
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = _rows[static_cast<size_t>(index.row())];
  if (row.id.empty()) {
    if (index.column() != col_name) return {};
    const SourceGroup& group = _groups[static_cast<size_t>(row.group)];
    switch (role) {
      case Qt::DisplayRole: {
        const bool folded = collapsed.contains(group.key);
        return QString((folded ? QStringLiteral("▶ ") : QStringLiteral("▼ ")) + group.title +
                       QStringLiteral("\u3000·\u3000") + QString::number(group.count) + QStringLiteral(" 个节点"));
      }
      case group_key_role:
        return group.key;
      default:
        return {};
    }
  }
  if (role == node_id_role) return QString::fromStdString(row.id);
  const Json* node = _store.find_node(row.id);
  if (!node) return {};
  // A node the configuration leaves out is greyed, and its row's tooltip says why.
  if (role == Qt::ToolTipRole || role == Qt::ForegroundRole) {
    const std::string why = left_out_reason(*node);
    if (!why.empty()) {
      if (role == Qt::ForegroundRole) return QColor(0x9C, 0xA3, 0xAF);
      return QString(QStringLiteral("不可用：") + QString::fromStdString(why));
    }
    if (role == Qt::ForegroundRole) return {};
  }
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      switch (index.column()) {
        case col_name:
          return json_text(*node, "name");
        case col_type:
          return json_text(*node, "type");
        case col_server:
          return QString(json_text(*node, "server") + QLatin1Char(':') + json_text(*node, "port"));
        default:
          return {};
      }
    case Qt::DecorationRole:
      if (index.column() == col_name) return flag_icon(json_text(*node, "name"));
      return {};
    default:
      return {};
  }
}

QVariant NodeListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
    return QAbstractTableModel::headerData(section, orientation, role);
  static const char* const titles[] = {"节点名称", "类型", "服务器", "延迟", "操作"};
  if (section < 0 || section >= column_count) return {};
  QString title = QString::fromUtf8(titles[section]);
  if (section == col_latency && sort_by_latency) title += QStringLiteral(" ↑");
  return title;
}

Qt::ItemFlags NodeListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  if (is_header(index.row())) return Qt::ItemIsEnabled;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

}  // namespace orvane
