#pragma once
// The profile store: the one JSON profile in the data folder, and the node look-ups the rest of the
// program needs.
//
// Ownership and threads
// ---------------------
// The profile is one nlohmann::ordered_json tree (key order is part of the file format). It has
// exactly one owner: the thread that created the Store, in the program the UI thread. The rules:
//
//  * Only the owner thread reads or changes `data()` / `settings()` and calls `save`,
//    `all_nodes`, `find_node`, `node_copy` and `delete_node`. Debug builds assert this.
//  * Background work never touches the tree. It receives what it needs by value when it is
//    created (`snapshot()`, `node_snapshot()`, `node_copy()` or a copy of `settings()`), and
//    reports results by value through queued signals.
//  * A change that a worker has to make (the core start storing the ports it chose, deleting the
//    nodes the core rejected) is handed to the owner thread with `post`, which queues the change
//    and returns at once: a worker never waits for the UI thread.
//  * Nothing keeps a pointer or reference into the tree across a change of it: adding a node may
//    reallocate the list. The pointers returned by `all_nodes` and `find_node` are for immediate
//    use on the owner thread. Anything that lives longer (row models, workers) keeps node ids and
//    resolves them again with `find_node`, which goes through an id index.
//  * `save` is serialized by a mutex and durable: the profile is written to "profiles.json.tmp"
//    (private to the user), flushed to the disk, and renamed over "profiles.json" in one step.
//    A failed save leaves the previous file as it was.
//
// Changes are published by the `changed` signal (see there), so pages can follow the profile.
#include <QObject>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/paths.h"  // app_dir()
#include "common/result.h"
#include "store/settings.h"

namespace orvane {

// "profiles.json" in the data folder (app_dir()): the profile of the user.
QString config_path();

// The defaults of a new profile: the four top-level keys and the eight default settings.
Json default_profile();

// Identity of a node for the duplicate clean-up: type, lower-case server, port as text, the first
// non-empty of uuid/password/private_key, name.
std::string _node_key(const Json& node);

// The profile's bytes as save() writes them (json_file_bytes; the name is kept for its callers).
inline std::string _profile_bytes(const Json& profile) { return json_file_bytes(profile); }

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
  // during construction is not fatal: it is logged, and the profile lives in memory until the
  // next save.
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

  // Reads the file into data(): the defaults, then the file's keys, with values of the wrong kind
  // for a known key replaced by the default (each logged). A missing file is created with the
  // defaults. A file that was read but is not a JSON object (or nests too deep) is damaged: it is
  // moved to "profiles.json.bak" and replaced by the defaults. A file that exists but cannot be
  // read is left alone: data() holds the defaults and every save of this store is refused (see
  // load_error), so the user's file is never replaced by them.
  void load();

  // Why this store refuses to save: the profile exists but could not be read (or, damaged, could
  // not be moved aside). The text is for the user; it was written to the event log once, when
  // load found it. Nothing when saving is allowed.
  const std::optional<std::string>& load_error() const { return _load_error; }

  // Writes data() durably. The error names the file and the file-system error (or is the
  // load_error text when saving is refused); the previous file then stays as it was. Emits
  // `changed`, whether or not the write succeeded: data() has changed either way.
  Status save();
  // save() for callers that only need a yes or no: false, with the error in `error` when given.
  bool try_save(std::string* error = nullptr);

  // The stored node records themselves: `proxies` first, then each subscription's `nodes`.
  // Valid until the next change of the profile.
  std::vector<Json*> all_nodes();
  // The first record of all_nodes() with this id, or null. Constant time through the id index.
  Json* find_node(std::string_view id);
  // A copy of that record, for work that needs one node (cheaper than a snapshot).
  std::optional<Json> node_copy(std::string_view id);
  // Removes every node with this id from all lists, clears `selected` if it was this id, and
  // saves when anything was removed. Empty id: false. The outcome of the save goes to
  // `save_status` when given, else a failure is written to the event log.
  bool delete_node(std::string_view id, Status* save_status = nullptr);

  // Copies for background work.
  ProfileSnapshot snapshot() const;
  std::vector<Json> node_snapshot() const;

  // Any thread: runs `change` on the owner thread, later, with this store. Returns at once.
  // An exception from `change` is caught and written to the event log. Changes still queued
  // when the store is destroyed are dropped. `changed` is emitted once after each change ran.
  void post(std::function<void(Store&)> change);

  // The durable write of save(), for profile text already made with json_file_bytes.
  Status _save_bytes(const std::string& bytes);

  // Removes duplicate nodes (per list) and saves if anything went; true when anything went.
  // Runs at construction.
  bool _dedupe_nodes();

 signals:
  // The profile may have changed: emitted on the owner thread after every save(), after
  // delete_node removed something, after each change queued with post() ran, and after load().
  // Changes made to data() without a save are not announced. Listeners read the store again.
  void changed();

 private:
  struct NodePlace {
    int list;  // -1 for proxies, else the subscription's index
    size_t pos;
  };
  void _assert_owner() const;
  void _repair_loaded(Json& profile);
  void _rebuild_index();
  std::vector<size_t> _shape() const;
  bool _shape_matches() const;  // _shape() == _index_shape, without building the list
  Json* _resolve(const NodePlace& where);
  // save() for the store's own saves: a failure is logged (except the refusal load_error
  // already announced).
  void _save_logging_failure();
  void _notify();

  QString _path;
  Json _data;
  std::optional<std::string> _load_error;
  std::mutex _save_mutex;
  std::unordered_map<std::string, NodePlace> _index;
  std::vector<size_t> _index_shape;
  int _batch_depth = 0;  // > 0 while a posted change runs: `changed` comes once at its end
};

}  // namespace orvane
