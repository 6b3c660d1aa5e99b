#pragma once
// File-system work that differs between Windows and POSIX: the per-user data folder, private
// folders and files, whole-file reads that tell "missing" from "unreadable", durable replacement
// and appends. Standard C++ only.
//
// Privacy: on POSIX every folder these functions create is 0700 and every file 0600, given as the
// mode of the creating call (so no moment exists where another user could read it, whatever the
// umask); an existing data or logs folder with group or other bits is narrowed to 0700. On Windows
// files and folders inherit the per-user profile's access list, which is private already.
//
// Threading: plain functions, any thread. Paths are std::filesystem::path; text is UTF-8.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane {

// UTF-8 text <-> path (without the deprecated u8path).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The folder that holds the data folder: $APPDATA when it is set and not empty (on every platform);
// otherwise the home folder on Windows, and elsewhere $XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config.
std::filesystem::path config_base_dir();

// The data folder "OrvaneProxy" inside config_base_dir(), created private with missing parents.
// Each call first copies the plain files of the former folder "KyvernProxy" beside it that the data
// folder does not have yet (see copy_missing_files). Never fails: a folder that cannot be created
// shows up later as errors of the files written into it.
std::filesystem::path data_dir();

// Creates `dir` and its missing parents, each private; narrows an existing `dir` (not its parents)
// to private when it is not.
Status make_private_dir(const std::filesystem::path& dir);

// Copies each plain file directly in `from` that `to` has no entry of that name for, keeping its
// modification time. A copy appears under its final name only once it is whole, and never replaces
// an entry that appeared meanwhile. Sub-folders, links and failed copies are skipped.
void copy_missing_files(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole content of a file. The value is nothing when there is no such file; an error when the
// file is there but cannot be read (no permission, locked by another program, a read error, a link
// that leads nowhere, a folder in its place).
Result<std::optional<std::string>> read_file(const std::filesystem::path& file);

// As read_file, for small files of ours whose name someone else could have put something under:
// only a regular file is read (a FIFO, a device or a folder under that name is an error, and
// opening it never blocks), and only up to `max_bytes` (a larger file is an error).
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, size_t max_bytes);

// Replaces `target` with `bytes` in one step: writes `tmp` (created private, truncated when it
// exists), flushes it to the disk, then renames it over `target` and makes the rename durable
// (POSIX: fsync of the file and of the folder; Windows: FlushFileBuffers and MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). On failure `target` is as it was and `tmp`
// is removed. An empty `tmp` means `target` with ".tmp" appended. `sync` = false skips the flushes
// (benchmarks only).
Status replace_file(const std::filesystem::path& target, std::string_view bytes, const std::filesystem::path& tmp = {},
                    bool sync = true);

// Appends `bytes` to `file`, creating it private when it is missing. One write call, so appends of
// several threads or processes do not interleave within one call.
Status append_file(const std::filesystem::path& file, std::string_view bytes);

// An exclusive lock between processes on `file` (created private when missing; it stays on disk):
// waits up to `timeout_ms` for another holder. Released when the object goes. Any thread.
class FileLock {
 public:
  FileLock(const std::filesystem::path& file, int timeout_ms);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return _locked; }

 private:
  std::intptr_t _handle = -1;
  bool _locked = false;
};

// True when both paths name one existing file, after following links (and, on Windows, whatever
// spelling or letter case the names use). False when either does not exist.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvane
