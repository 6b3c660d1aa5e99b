#pragma once
// The update's ground on this system: the private folder it works in, files in it opened without
// following links, starting the update script and writing it in the encoding the system's shell
// reads.
// Threading: any thread; no state. Standard C++ only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace orvane {

// The platform this build runs on, as the update manifest names it: "windows" or "linux".
const char* host_platform();

// The code page to_ansi_code_page writes: the system's ANSI code page on Windows (GetACP); 936
// elsewhere, the one a Chinese Windows uses, so the script can be written and checked anywhere.
unsigned ansi_code_page();

// `text` (UTF-8) in ansi_code_page(), strictly: nothing when a character has no exact form there.
std::optional<std::string> to_ansi_code_page(std::string_view text);

// Starts the update script `script` (UTF-8 path) detached from us and returns at once without
// keeping a handle to it. The script runs in its own folder, named by its bare file name, so no
// character of the folder's path ever reaches a command line. No handles are inherited.
//  * Windows: `cmd.exe /d /v:off /c <name>`, cmd.exe by its full path in the system folder (never a
//    cmd.exe found in the program's or the current folder), with CREATE_NEW_CONSOLE and the console
//    window hidden (STARTF_USESHOWWINDOW, SW_HIDE).
//  * Linux: `/bin/sh ./<name>` in a new session, reparented away from us.
// On failure `error` (when given) receives the reason.
bool start_update_script(const std::string& script, std::string* error = nullptr);

// The name of the update's working folder in the temporary folder: "ov_update" on Windows, whose
// temporary folder is the user's own; "ov_update-<user id>" in a shared one elsewhere.
std::string update_folder_name();

// The update's working folder, private to this user. Created when missing (POSIX: mode 0700 given
// at creation). An existing entry must be a real folder, not a link: on POSIX owned by this user
// with no group or other permission bits, on Windows no reparse point (link or junction).
// Anything else is refused with the reason and left as it is: another user may have put it there.
Status ensure_private_dir(const std::filesystem::path& dir);

// A file in the private folder, never reached through a link. Move-only; closed when it goes.
class PrivateFile {
 public:
  // A new empty file under `file`: whatever entry had that name is removed first (a link itself,
  // never what it points to), then the file is created exclusively (POSIX: O_CREAT | O_EXCL |
  // O_NOFOLLOW, mode 0600; Windows: CREATE_NEW without sharing for writes).
  static Result<PrivateFile> create(const std::filesystem::path& file);
  // As create, but an existing entry of that name (even a link that leads nowhere) is an error.
  static Result<PrivateFile> create_new(const std::filesystem::path& file);
  // An existing regular file for reading; a link, a folder or any other kind of entry is refused,
  // and on POSIX a file that is not this user's.
  static Result<PrivateFile> open_read(const std::filesystem::path& file);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  Status write(std::string_view bytes);
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Closes now (with the error of closing, a late write error on some file systems).
  Status close();

 private:
  PrivateFile(std::intptr_t handle, std::filesystem::path path) : _handle(handle), _path(std::move(path)) {}
  std::intptr_t _handle = -1;
  std::filesystem::path _path;
};

inline PrivateFile::PrivateFile(PrivateFile&& other) noexcept : _handle(other._handle), _path(std::move(other._path)) {
  other._handle = -1;
}

inline PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    _handle = other._handle;
    _path = std::move(other._path);
    other._handle = -1;
  }
  return *this;
}

inline PrivateFile::~PrivateFile() { (void)close(); }

}  // namespace orvane
