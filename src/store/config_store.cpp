#include "store/config_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/app_logger.h"

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvane {
namespace {

const QString APP_FOLDER = QStringLiteral("OrvaneProxy");
const QString FORMER_FOLDER = QStringLiteral("KyvernProxy");

// The folder that holds the data folder.
QString _data_parent() {
  const QString appdata = qEnvironmentVariable("APPDATA");
  if (!appdata.isEmpty()) return appdata;
#ifdef Q_OS_WIN
  return QDir::homePath();
#else
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::homePath() + QStringLiteral("/.config");
#endif
}

// Copies each plain file of the former folder that the data folder lacks, keeping time stamps.
void _migrate_former_folder(const QString& parent, const QString& dir) {
  const QDir former(parent + QLatin1Char('/') + FORMER_FOLDER);
  if (!former.exists()) return;
  const QFileInfoList files =
      former.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Name);
  for (const QFileInfo& old_file : files) {
    const QString target = dir + QLatin1Char('/') + old_file.fileName();
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) continue;
    // QFile::copy writes a temporary file and renames it into place, and never overwrites, so a
    // copy made by another thread at the same moment is not disturbed.
    if (!QFile::copy(old_file.absoluteFilePath(), target)) continue;
    QFile copied(target);
    if (copied.open(QIODevice::ReadWrite | QIODevice::Append)) {
      copied.setFileTime(old_file.lastModified(), QFileDevice::FileModificationTime);
      copied.setFileTime(old_file.lastRead(), QFileDevice::FileAccessTime);
    }
  }
}

std::filesystem::path _fs_path(const QString& path) {
  const QByteArray utf8 = path.toUtf8();
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<size_t>(utf8.size())));
}

QString _error_text(const QString& path, const QString& what) {
  return QDir::toNativeSeparators(path) + QStringLiteral(": ") + what;
}

[[noreturn]] void _fail(const QString& path, const QString& what) {
  throw StoreError(_error_text(path, what).toStdString());
}

// Flushes the operating system's buffers of an open file to the disk.
bool _sync_to_disk(QFile& file) {
#ifdef Q_OS_WIN
  const intptr_t h = _get_osfhandle(file.handle());
  return h != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(h)) != 0;
#else
  return ::fsync(file.handle()) == 0;
#endif
}

// Makes a rename inside `dir` durable. Windows has no such step; elsewhere a failure only means
// the rename may be undone by a power cut, which the old file survives, so it is ignored.
void _sync_folder(const QString& dir) {
#ifndef Q_OS_WIN
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#else
  (void)dir;
#endif
}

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

}  // namespace

QString app_dir() {
  const QString parent = _data_parent();
  const QString dir = QDir::cleanPath(parent + QLatin1Char('/') + APP_FOLDER);
  QDir().mkpath(dir);
  _migrate_former_folder(parent, dir);
  return dir;
}

QString config_path() { return app_dir() + QStringLiteral("/profiles.json"); }

Json default_profile() {
  Json settings = Json::object();
  settings["mixed_port"] = 2080;
  settings["api_port"] = 9090;
  settings["theme"] = "light";
  settings["sys_proxy"] = true;
  settings["tun_mode"] = false;
  settings["latency_url"] = "https://www.gstatic.com/generate_204";
  settings["auto_connect"] = false;
  settings["log_keep_days"] = 7;
  Json profile = Json::object();
  profile["settings"] = std::move(settings);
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

std::string _profile_bytes(const Json& profile) {
  // Invalid UTF-8 that found its way into the tree is written as U+FFFD instead of failing the save.
  const std::string lf = profile.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16 + 2);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
  return out;
}

void _write_durably(const QString& path, const QString& tmp_path, const std::string& bytes, bool sync) {
  QFile tmp(tmp_path);
  if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate)) _fail(tmp_path, tmp.errorString());
  auto give_up = [&](const QString& what) {
    tmp.close();
    QFile::remove(tmp_path);
    _fail(tmp_path, what);
  };
  if (tmp.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) || !tmp.flush())
    give_up(tmp.errorString());
  if (sync && !_sync_to_disk(tmp)) give_up(QString::fromLocal8Bit(std::strerror(errno)));
  tmp.close();
  if (tmp.error() != QFileDevice::NoError) give_up(tmp.errorString());

  std::error_code ec;
  std::filesystem::rename(_fs_path(tmp_path), _fs_path(path), ec);
  if (ec) {
    QFile::remove(tmp_path);
    _fail(path, QString::fromLocal8Bit(ec.message().c_str()));
  }
  if (sync) _sync_folder(QFileInfo(path).absolutePath());
}

Store::Store() : Store(config_path()) {}

Store::Store(QString path) : _path(std::move(path)), _data(default_profile()) {
  try {
    load();
    _dedupe_nodes();
  } catch (const StoreError& e) {
    // The profile stays usable in memory; the next save tries again.
    app_logger::error(QStringLiteral("配置保存失败：") + QString::fromStdString(e.what()));
  }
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
  Json fresh = default_profile();
  QFile file(_path);
  if (!file.exists() && !QFileInfo(_path).isSymLink()) {
    _data = std::move(fresh);
    save();
    return;
  }
  bool damaged = true;
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    const bool read_whole = file.error() == QFileDevice::NoError;  // close() clears the error
    file.close();
    Json parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (read_whole && parsed.is_object()) {
      damaged = false;
      // Values are moved, not copied: the subscriptions hold nearly all of a large profile.
      for (auto& [key, value] : parsed.items()) {
        if (key == "settings") {
          if (value.is_object())
            for (auto& [name, setting] : value.items()) fresh["settings"][name] = std::move(setting);
        } else {
          fresh[key] = std::move(value);
        }
      }
    }
  }
  _data = std::move(fresh);
  if (damaged) {
    const QString backup = _path + QStringLiteral(".bak");
    std::error_code ec;
    std::filesystem::rename(_fs_path(_path), _fs_path(backup), ec);  // a failed move is ignored
    save();
  }
}

void Store::save() {
  _assert_owner();
  _save_bytes(_profile_bytes(_data));
}

void Store::_save_bytes(const std::string& bytes) {
  std::lock_guard lock(_save_mutex);
  _write_durably(_path, _path + QStringLiteral(".tmp"), bytes);
}

bool Store::try_save(std::string* error) noexcept {
  try {
    save();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "unknown error";
  }
  return false;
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

Json* Store::_resolve(const _Where& where) {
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
      if (id != node.end() && id->is_string()) _index.try_emplace(id->get<std::string>(), _Where{which, i});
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

bool Store::delete_node(std::string_view id) {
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
  save();
  return true;
}

bool Store::_dedupe_nodes() {
  _assert_owner();
  bool dropped = false;
  _each_list(_data, [&](Json& list, int) { dropped |= _dedupe_list(list); });
  if (dropped) save();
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
        try {
          change(*this);
        } catch (const std::exception& e) {
          app_logger::error(QStringLiteral("配置更改失败：") + QString::fromStdString(e.what()));
        } catch (...) {
          app_logger::error(QStringLiteral("配置更改失败"));
        }
      },
      Qt::QueuedConnection);
}

}  // namespace orvane
