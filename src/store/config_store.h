#pragma once
// The profile store: the data folder, the one JSON profile in it, and the node look-ups the rest
// of the program needs.
//
// Ownership and threads
// ---------------------
// The profile is one nlohmann::ordered_json tree (key order is part of the file format). It has
// exactly one owner: the thread that created the Store, in the program the UI thread. The rules:
//
//  * Only the owner thread reads or changes `data()` / `settings()` and calls `save`,
//    `all_nodes`, `find_node` and `delete_node`. Debug builds assert this.
//  * Background work never touches the tree. It receives what it needs by value when it is
//    created (`snapshot()`, `node_snapshot()`, or a copy of `settings()`), and reports results by
//    value through queued signals.
//  * A change that a worker has to make (the core start storing the ports it chose, deleting the
//    nodes the core rejected) is handed to the owner thread with `post`, which queues the change
//    and returns at once: a worker never waits for the UI thread.
//  * Nothing keeps a pointer or reference into the tree across a change of it: adding a node may
//    reallocate the list. The pointers returned by `all_nodes` and `find_node` are for immediate
//    use on the owner thread. Anything that lives longer (row models, workers) keeps node ids and
//    resolves them again with `find_node`, which goes through an id index.
//  * `save` is serialized by a mutex and durable: the profile is written to "profiles.json.tmp",
//    flushed and synced to disk, and then renamed over "profiles.json" in one step. A failed save
//    leaves the previous file as it was.
#include <QObject>
#include <QString>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane {

using Json = nlohmann::ordered_json;

// The data folder "OrvaneProxy": inside $APPDATA when that is set and not empty (on every
// platform); otherwise inside the home folder on Windows and inside the XDG config folder
// ($XDG_CONFIG_HOME, else ~/.config) elsewhere. Created with missing parents. Each call first
// copies plain files from the former folder "KyvernProxy" beside it that the data folder does not
// have yet (keeping their time stamps; sub-folders and failed copies are skipped; the old folder
// is never changed). Any thread.
QString app_dir();

// Path of "profiles.json" in the data folder. Any thread.
QString config_path();

// The defaults of a new profile: the four top-level keys and the eight default settings.
Json default_profile();

// What `save` throws: the message is the file-system error, with the path, in UTF-8.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Identity of a node for the duplicate clean-up: type, lower-case server, port as text, the first
// non-empty of uuid/password/private_key, name.
std::string _node_key(const Json& node);

// Serializes a profile exactly as it is stored: two-space indentation, non-ASCII characters as
// themselves, CR LF line ends, no byte-order mark.
std::string _profile_bytes(const Json& profile);

// Writes `bytes` to `tmp_path`, flushes and syncs it to disk, then renames it over `path`.
// On failure the temporary file is removed, `path` is untouched and StoreError is thrown.
// `sync` = false skips the disk sync (only benchmarks use it, to measure the rest).
void _write_durably(const QString& path, const QString& tmp_path, const std::string& bytes, bool sync = true);

// A copy of what background work needs from the profile, taken on the owner thread.
struct ProfileSnapshot {
  Json settings;                        // the settings object
  std::vector<Json> nodes;              // all nodes, in all_nodes order
  std::optional<std::string> selected;  // the picked node id, or none for the automatic group
};

// The single profile store of the process. Owner thread only (see above), except `post`, which is
// callable from any thread.
class Store : public QObject {
  Q_OBJECT
 public:
  // Loads config_path() (repairing a damaged file) and removes duplicate nodes. A failed save
  // during construction is not fatal: the profile then lives in memory until the next save.
  Store();
  // Same, for a profile at `path` (tests and tools).
  explicit Store(QString path);

  const QString& path() const { return _path; }

  // The profile itself. Change it in place, then call save.
  Json& data();
  const Json& data() const;
  // The `settings` object of data() (the same object, not a copy).
  Json& settings();
  const Json& settings() const;

  // Reads the file into data(): defaults, then the file's keys; a missing file is created with
  // the defaults; an unreadable one is moved to "profiles.json.bak" and replaced by the defaults.
  void load();
  // Writes data() durably. Throws StoreError with the file-system error; the old file stays.
  void save();
  // save() for callers that go on when it fails; returns false and fills `error` then. Never throws.
  bool try_save(std::string* error = nullptr) noexcept;

  // The stored node records themselves: `proxies` first, then each subscription's `nodes`.
  // Valid until the next change of the profile.
  std::vector<Json*> all_nodes();
  // The first record of all_nodes() with this id, or null. Constant time through the id index.
  Json* find_node(std::string_view id);
  // Removes every node with this id from all lists, clears `selected` if it was this id, and
  // saves when anything was removed (StoreError from that save propagates). Empty id: false.
  bool delete_node(std::string_view id);

  // Copies for background work.
  ProfileSnapshot snapshot() const;
  std::vector<Json> node_snapshot() const;

  // Any thread: runs `change` on the owner thread, later, with this store. Returns at once.
  // An exception from `change` is caught and written to the event log. Changes still queued
  // when the store is destroyed are dropped.
  void post(std::function<void(Store&)> change);

  // The durable write of save(), for profile text already serialized with _profile_bytes.
  void _save_bytes(const std::string& bytes);

  // Removes duplicate nodes (per list) and saves if anything went; true when anything went.
  // Runs at construction.
  bool _dedupe_nodes();

 private:
  struct _Where {
    int list;  // -1 for proxies, else the subscription's index
    size_t pos;
  };
  void _assert_owner() const;
  void _rebuild_index();
  std::vector<size_t> _shape() const;
  bool _shape_matches() const;  // _shape() == _index_shape, without building the list
  Json* _resolve(const _Where& where);

  QString _path;
  Json _data;
  std::mutex _save_mutex;
  std::unordered_map<std::string, _Where> _index;
  std::vector<size_t> _index_shape;
};

}  // namespace orvane
