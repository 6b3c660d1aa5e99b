#pragma once
// The core manager: finds the newest suitable sing-box release, downloads it (directly, then
// through the running core), checks it (SHA-256 of the API's digest, the version the unpacked core
// reports), installs it into the core folder and keeps the core it replaced for a rollback.
//
// Where: `core/` beside the program when that folder can be written, else `core/` in the data
// folder (which the core lookup also searches). Beside each installed file the replaced one is
// kept as "<name>.old". When a file cannot be replaced (Windows: a running core's executable
// cannot always be moved or its old copy removed), the new files wait as "<name>.new" and
// apply_staged_core puts them in place before the next start.
//
// Nothing is half-installed: the download and the unpacked files live in a private folder inside
// the core folder until every check has passed, and a failed swap puts back what it moved; the
// folder of an install that was cut off goes at the next install or core start.
//
// Threading: every function may run on any thread (the UI calls them from a worker); the
// callbacks of the context run on the calling thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "coremgr/core_release.h"

namespace orvane::coremgr {

inline constexpr char UA[] = "OrvaneProxy-CoreManager/1.0";
// Limits of the download: no core archive comes near this size; a stall of this length ends it.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 200ull << 20;
inline constexpr long STALL_TIMEOUT_MS = 30000;

struct CoreContext {
  Json settings = Json::object();       // a snapshot of the profile's settings
  std::filesystem::path program_dir;    // the resource folder; empty: the executable's folder
  std::filesystem::path data_core_dir;  // empty: "core" in the data folder
  int proxy_port = 0;                   // the running core's mixed port; 0: no second route
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(const std::string&)> log;                           // one line at a time
  std::function<void(std::uint64_t done, std::int64_t total)> progress;  // total -1: unknown
  CorePlatform platform = this_platform();
};

// The core folder in the data folder (not created).
std::filesystem::path data_core_dir();
// Where an install goes: the program's `core/` when it can be written (created when missing),
// else the data folder's `core/`.
std::filesystem::path install_dir(const CoreContext& ctx);

// The version a core executable reports ("sing-box version 1.13.2" → 1.13.2), asked with a
// time limit of 10 s.
Result<CoreVersion> query_core_version(const std::filesystem::path& exe);

// Fetches the releases list and picks the release to install.
Result<CoreRelease> find_release(const CoreContext& ctx);

struct Installed {
  std::filesystem::path exe;  // where the core now lies (or will lie, once staged files are applied)
  CoreVersion version;
  bool staged = false;         // waits as ".new" for the next start
  bool kept_previous = false;  // a ".old" copy allows a rollback
};

// Downloads, checks and installs `release`.
Result<Installed> install_release(const CoreRelease& release, const CoreContext& ctx);
// find_release, then install_release.
Result<Installed> install_newest(const CoreContext& ctx);
// Installs a core the user chose: its version must be in the supported range; companion files
// of its folder come along.
Result<Installed> install_file(const std::filesystem::path& exe, const CoreContext& ctx);

// Whether a previous core is kept in the folder of the core in use.
bool has_previous_core(const CoreContext& ctx);
// Swaps the core in use and the kept previous one (so a second rollback goes forward again).
Result<Installed> rollback(const CoreContext& ctx);

// Puts staged ".new" files of `dir` in place; call before starting a core. True when nothing was
// staged or everything was applied; false leaves the staged files for the next try. Work folders
// of installs that were cut off go first (remove_cut_off_installs).
bool apply_staged_core(const std::filesystem::path& dir, std::string* message = nullptr);

// Removes the work folders in `dir` that installs cut off by a kill or a crash left behind: those
// of this process that no install uses and those of processes that no longer run. Every install
// and every core start does it first. Returns how many it removed.
int remove_cut_off_installs(const std::filesystem::path& dir);

}  // namespace orvane::coremgr
