#include "store/config_store.h"

#include <QMetaObject>
#include <QThread>
#include <filesystem>
#include <system_error>

#include "log/app_logger.h"
#include "platform/files.h"

namespace orvane {
namespace {

bool _has_id(const Json& node, std::string_view id) {
  if (!node.is_object()) return false;
  const auto it = node.find("id");
  return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Removes later nodes of the same identity from one list; true when any went.
bool _dedupe_list(Json& list) {
  std::unordered_map<std::string, bool> seen;
  Json kept = Json::array();
  bool dropped = false;
  for (Json& node : list) {
    if (node.is_object() && !seen.emplace(_node_key(node), true).second) {
      dropped = true;
      continue;
    }
    kept.push_back(std::move(node));
  }
  list = std::move(kept);  // the nodes were moved over, so the list is always replaced
  return dropped;
}

// Calls f(list, which) for `proxies` (which = -1) and each subscription's `nodes` (which = its
// index), skipping anything that is not shaped like that; never adds keys.
template <typename J, typename F>
void _each_list(J& data, F&& f) {
  if (const auto p = data.find("proxies"); p != data.end() && p->is_array()) f(*p, -1);
  const auto subs = data.find("subscriptions");
  if (subs == data.end() || !subs->is_array()) return;
  for (size_t s = 0; s < subs->size(); ++s) {
    auto& sub = (*subs)[s];
    if (!sub.is_object()) continue;
    if (const auto nodes = sub.find("nodes"); nodes != sub.end() && nodes->is_array()) f(*nodes, static_cast<int>(s));
  }
}

std::string _key_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

void _log_repair(std::string_view key) { app_logger::warn("配置项 " + std::string(key) + " 的值无效，已改用默认值"); }

}  // namespace

Json default_profile() {
  Json profile = Json::object();
  profile["settings"] = default_settings();
  profile["subscriptions"] = Json::array();
  profile["proxies"] = Json::array();
  profile["selected"] = nullptr;
  return profile;
}

std::string _node_key(const Json& node) {
  auto field = [&](const char* key) -> std::string {
    const auto it = node.find(key);
    return it == node.end() ? std::string() : _key_text(*it);
  };
  std::string secret;
  for (const char* key : {"uuid", "password", "private_key"}) {
    secret = field(key);
    if (!secret.empty()) break;
  }
  const std::string server = QString::fromStdString(field("server")).toLower().toStdString();
  std::string key;
  // Length-prefixed parts, so no text inside a field can fake a boundary.
  for (const std::string& part : {field("type"), server, field("port"), secret, field("name")}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

QString config_path() { return app_dir() + QStringLiteral("/profiles.json"); }

Store::Store() : Store(config_path()) {}

Store::Store(QString path) : _path(std::move(path)), _data(default_profile()) {
  load();
  _dedupe_nodes();
}

void Store::_assert_owner() const {
  Q_ASSERT_X(QThread::currentThread() == thread(), "Store", "the profile belongs to the thread that owns the store");
}

Json& Store::data() {
  _assert_owner();
  return _data;
}
const Json& Store::data() const {
  _assert_owner();
  return _data;
}
Json& Store::settings() { return data()["settings"]; }
const Json& Store::settings() const { return data().at("settings"); }

void Store::load() {
  _assert_owner();
  _index_shape.clear();
  _load_error.reset();
  _data = default_profile();
  const std::filesystem::path file = path_from_qstring(_path);
  Result<std::optional<std::string>> read = read_file(file);
  if (!read.ok()) {
    // Locked, forbidden or failing: the user's data is still in there. Leave the file alone and
    // keep this session from replacing it with the defaults.
    _load_error = "无法读取配置文件：" + read.error() + "。为避免覆盖原有配置，本次运行中的更改不会保存。";
    app_logger::error(*_load_error);
    _notify();
    return;
  }
  if (!read->has_value()) {
    _save_logging_failure();  // a new profile with the defaults
    return;
  }
  // The depth cap keeps a hostile file from overflowing the stack; deeper is damaged.
  std::optional<Json> parsed = parse_json(**read);
  read = std::optional<std::string>();  // the text is not needed any more
  if (parsed && parsed->is_object()) {
    // Values are moved, not copied: the subscriptions hold nearly all of a large profile.
    for (auto& [key, value] : parsed->items()) {
      if (key == "settings") {
        if (value.is_object())
          for (auto& [name, setting] : value.items()) _data["settings"][name] = std::move(setting);
        else
          _log_repair(key);
      } else {
        _data[key] = std::move(value);
      }
    }
    _repair_loaded(_data);
    _notify();
    return;
  }
  // Damaged: moved aside, never overwritten in place.
  const std::filesystem::path backup = std::filesystem::path(file) += ".bak";
  std::error_code ec;
  std::filesystem::rename(file, backup, ec);
  if (ec) {
    _load_error = "配置文件已损坏，且无法移到 profiles.json.bak：" + path_to_utf8(file) + ": " + ec.message() +
                  "。为避免覆盖原文件，本次运行中的更改不会保存。";
    app_logger::error(*_load_error);
    _notify();
    return;
  }
  // The damaged file may still hold node passwords and subscription tokens.
  std::filesystem::permissions(backup, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  app_logger::warn("配置文件已损坏，已移到 profiles.json.bak 并恢复默认配置");
  _save_logging_failure();
}

// Values of the wrong kind for a known key go back to their defaults, so that no reader meets
// them: top-level keys by their JSON type, settings by the settings table.
void Store::_repair_loaded(Json& profile) {
  const Json defaults = default_profile();
  for (const char* key : {"subscriptions", "proxies"})
    if (!profile[key].is_array()) {
      _log_repair(key);
      profile[key] = defaults[key];
    }
  if (Json& selected = profile["selected"]; !selected.is_string() && !selected.is_null()) {
    _log_repair("selected");
    selected = nullptr;
  }
  Json& settings = profile["settings"];
  for (const SettingDef& def : settings_table()) {
    const auto it = settings.find(def.key);
    if (it == settings.end() || setting_valid(def.key, *it)) continue;
    _log_repair(def.key);
    *it = def.fallback;
  }
}

Status Store::save() {
  _assert_owner();
  Status saved = _load_error ? Status(fail(*_load_error)) : _save_bytes(json_file_bytes(_data));
  _notify();
  return saved;
}

bool Store::try_save(std::string* error) {
  const Status saved = save();
  if (!saved && error) *error = saved.error();
  return saved.ok();
}

Status Store::_save_bytes(const std::string& bytes) {
  std::lock_guard lock(_save_mutex);
  if (_load_error) return fail(*_load_error);
  return replace_file(path_from_qstring(_path), bytes, path_from_qstring(_path + QStringLiteral(".tmp")));
}

void Store::_save_logging_failure() {
  if (Status saved = save(); !saved && !_load_error) app_logger::error("配置保存失败：" + saved.error());
}

void Store::_notify() {
  if (_batch_depth == 0) emit changed();
}

std::vector<Json*> Store::all_nodes() {
  _assert_owner();
  std::vector<Json*> out;
  _each_list(_data, [&](Json& list, int) {
    for (Json& node : list) out.push_back(&node);
  });
  return out;
}

// The sizes of every node list: a cheap sign that the lists changed since the index was built.
std::vector<size_t> Store::_shape() const {
  std::vector<size_t> shape;
  _each_list(_data, [&](const Json& list, int which) {
    shape.push_back(static_cast<size_t>(which + 1));
    shape.push_back(list.size());
  });
  return shape;
}

bool Store::_shape_matches() const {
  size_t i = 0;
  bool same = true;
  _each_list(_data, [&](const Json& list, int which) {
    same = same && i + 1 < _index_shape.size() && _index_shape[i] == static_cast<size_t>(which + 1) &&
           _index_shape[i + 1] == list.size();
    i += 2;
  });
  return same && i == _index_shape.size() && i > 0;
}

Json* Store::_resolve(const NodePlace& where) {
  Json* list = nullptr;
  if (where.list < 0) {
    const auto p = _data.find("proxies");
    if (p != _data.end()) list = &*p;
  } else {
    const auto subs = _data.find("subscriptions");
    if (subs == _data.end() || !subs->is_array() || static_cast<size_t>(where.list) >= subs->size()) return nullptr;
    Json& sub = (*subs)[static_cast<size_t>(where.list)];
    if (!sub.is_object()) return nullptr;
    const auto nodes = sub.find("nodes");
    if (nodes != sub.end()) list = &*nodes;
  }
  if (!list || !list->is_array() || where.pos >= list->size()) return nullptr;
  return &(*list)[where.pos];
}

void Store::_rebuild_index() {
  _index.clear();
  _each_list(_data, [&](const Json& list, int which) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& node = list[i];
      if (!node.is_object()) continue;
      const auto id = node.find("id");
      if (id != node.end() && id->is_string()) _index.try_emplace(id->get<std::string>(), NodePlace{which, i});
    }
  });
  _index_shape = _shape();
}

Json* Store::find_node(std::string_view id) {
  _assert_owner();
  if (!_shape_matches()) _rebuild_index();
  const auto it = _index.find(std::string(id));
  if (it != _index.end())
    if (Json* node = _resolve(it->second); node && _has_id(*node, id)) return node;
  // Not indexed, or the lists were edited in place since: look the slow way and re-index.
  for (Json* node : all_nodes())
    if (_has_id(*node, id)) {
      _rebuild_index();
      return node;
    }
  return nullptr;
}

std::optional<Json> Store::node_copy(std::string_view id) {
  if (const Json* node = find_node(id)) return *node;
  return std::nullopt;
}

bool Store::delete_node(std::string_view id, Status* save_status) {
  _assert_owner();
  if (id.empty()) return false;
  bool removed = false;
  auto prune = [&](Json& list) {
    const size_t before = list.size();
    Json kept = Json::array();
    for (Json& node : list)
      if (!_has_id(node, id)) kept.push_back(std::move(node));
    removed |= kept.size() != before;
    list = std::move(kept);  // the nodes were moved over, so the list is always replaced
  };
  _each_list(_data, [&](Json& list, int) { prune(list); });
  if (const auto sel = _data.find("selected");
      sel != _data.end() && sel->is_string() && sel->get_ref<const std::string&>() == id)
    *sel = nullptr;
  if (!removed) return false;
  if (save_status)
    *save_status = save();
  else
    _save_logging_failure();
  return true;
}

bool Store::_dedupe_nodes() {
  _assert_owner();
  bool dropped = false;
  _each_list(_data, [&](Json& list, int) { dropped |= _dedupe_list(list); });
  if (dropped) _save_logging_failure();
  return dropped;
}

ProfileSnapshot Store::snapshot() const {
  ProfileSnapshot snap;
  snap.settings = settings();
  snap.nodes = node_snapshot();
  if (const auto sel = _data.find("selected"); sel != _data.end() && sel->is_string())
    snap.selected = sel->get<std::string>();
  return snap;
}

std::vector<Json> Store::node_snapshot() const {
  _assert_owner();
  std::vector<Json> nodes;
  _each_list(_data, [&](const Json& list, int) {
    for (const Json& node : list) nodes.push_back(node);
  });
  return nodes;
}

void Store::post(std::function<void(Store&)> change) {
  QMetaObject::invokeMethod(
      this,
      [this, change = std::move(change)]() {
        ++_batch_depth;
        try {
          change(*this);
        } catch (const std::exception& e) {
          app_logger::error(QStringLiteral("配置更改失败：") + QString::fromStdString(e.what()));
        } catch (...) {
          app_logger::error(QStringLiteral("配置更改失败"));
        }
        --_batch_depth;
        _notify();
      },
      Qt::QueuedConnection);
}

}  // namespace orvane
