// Windows: files through the wide-character API, FlushFileBuffers and a write-through MoveFileExW.
// Files and folders inherit the access list of the per-user profile folder, which is private.
#include <shlobj.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "platform/files.h"
#include "platform/win_handle.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

Error os_error(std::filesystem::path path, DWORD code) {
  return fail(path_to_utf8(path.make_preferred()) + ": " + win::error_text(code));
}

using win::Handle;

std::wstring environment(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

// Writes all of `bytes`; 0 or the error.
DWORD write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return 0;
}

bool entry_exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool file_identity(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
  Handle h(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid() && GetFileInformationByHandle(h.get(), &info);
}

}  // namespace

std::filesystem::path config_base_dir() {
  if (std::wstring appdata = environment(L"APPDATA"); !appdata.empty()) return std::filesystem::path(appdata);
  if (std::wstring profile = environment(L"USERPROFILE"); !profile.empty()) return std::filesystem::path(profile);
  PWSTR known = nullptr;
  std::filesystem::path home;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known)) && known) home = known;
  CoTaskMemFree(known);
  return home;
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(path_to_utf8(std::filesystem::path(dir).make_preferred()) + ": " + ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return os_error(dir, ERROR_DIRECTORY);
  return {};
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& file) {
  Handle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    // Nothing there at all is a missing file; a link that leads nowhere is a file we cannot read.
    if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && !entry_exists(file))
      return std::optional<std::string>();
    return os_error(file, code);
  }
  std::string bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) bytes.reserve(static_cast<size_t>(size.QuadPart));
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return os_error(file, GetLastError());
    if (got == 0) break;
    bytes.append(buf, got);
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, size_t max_bytes) {
  Handle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && !entry_exists(file))
      return std::optional<std::string>();
    return os_error(file, code);
  }
  // A pipe or a device under the name is not a file of ours.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail(path_to_utf8(file) + ": not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return os_error(file, GetLastError());
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) return fail(path_to_utf8(file) + ": too large");
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return os_error(file, GetLastError());
    if (got == 0) break;
    bytes.append(buf, got);
    if (bytes.size() > max_bytes) return fail(path_to_utf8(file) + ": too large");
  }
  return std::optional<std::string>(std::move(bytes));
}

FileLock::FileLock(const std::filesystem::path& file, int timeout_ms) {
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  _handle = reinterpret_cast<std::intptr_t>(h);
  for (int waited = 0;; waited += 20) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      _locked = true;
      return;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION || waited >= timeout_ms) return;
    Sleep(20);
  }
}

FileLock::~FileLock() {
  if (_handle != -1) CloseHandle(reinterpret_cast<HANDLE>(_handle));  // releases the lock
}

Status replace_file(const std::filesystem::path& target, std::string_view bytes, const std::filesystem::path& tmp_in,
                    bool sync) {
  std::filesystem::path tmp = tmp_in;
  if (tmp.empty()) tmp = std::filesystem::path(target) += L".tmp";
  Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return os_error(tmp, GetLastError());
  DWORD code = write_all(h.get(), bytes);
  if (code == 0 && sync && !FlushFileBuffers(h.get())) code = GetLastError();
  const DWORD closed = h.close();
  if (code == 0) code = closed;
  if (code != 0) {
    DeleteFileW(tmp.c_str());
    return os_error(tmp, code);
  }
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(tmp.c_str(), target.c_str(), flags)) {
    code = GetLastError();
    DeleteFileW(tmp.c_str());
    return os_error(target, code);
  }
  return {};
}

Status append_file(const std::filesystem::path& file, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write goes to the end, whoever else appends. Windows makes each
  // such write whole; the lock keeps our own threads' writes whole also where the file system
  // emulates appending by seek and write.
  static std::mutex lock;
  std::lock_guard guard(lock);
  Handle h(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return os_error(file, GetLastError());
  DWORD code = write_all(h.get(), bytes);
  const DWORD closed = h.close();
  if (code == 0) code = closed;
  if (code != 0) return os_error(file, code);
  return {};
}

void copy_missing_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::filesystem::path target = to / it->path().filename();
    if (entry_exists(target)) continue;
    std::filesystem::path tmp = target;
    tmp += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) + L".part";
    // CopyFileW keeps the time stamps; MoveFileExW without MOVEFILE_REPLACE_EXISTING never
    // replaces an entry that appeared meanwhile.
    if (CopyFileW(it->path().c_str(), tmp.c_str(), TRUE) && MoveFileExW(tmp.c_str(), target.c_str(), 0)) continue;
    DeleteFileW(tmp.c_str());
  }
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  return file_identity(a, ia) && file_identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace orvane
