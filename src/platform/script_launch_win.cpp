#include "platform/script_launch.h"

#include <windows.h>

#include "platform/files.h"
#include "platform/win_strings.h"

namespace orvane {

namespace {

Error os_error(std::filesystem::path path, DWORD code) {
  return fail(path_to_utf8(path.make_preferred()) + ": " + win::error_text(code));
}

// The system folder ("C:\Windows\System32"), asked from the system rather than from %SystemRoot%.
std::wstring system_folder() {
  wchar_t buf[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

const char* host_platform() { return "windows"; }

unsigned ansi_code_page() { return GetACP(); }

std::string update_folder_name() { return "ov_update"; }

std::optional<std::string> to_ansi_code_page(std::string_view text) {
  const std::wstring wide = win::widen(text);
  if (wide.empty()) return std::string();
  const UINT cp = GetACP();
  BOOL lossy = FALSE;
  // WC_NO_BEST_FIT_CHARS: a character without an exact form must not turn into a look-alike.
  const DWORD flags = cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL* used_default = cp == CP_UTF8 ? nullptr : &lossy;
  const int n =
      WideCharToMultiByte(cp, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, used_default);
  if (n <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, used_default);
  if (lossy) return std::nullopt;
  return out;
}

bool start_update_script(const std::string& script, std::string* error) {
  const std::filesystem::path path = path_from_utf8(script);
  const std::wstring folder = std::filesystem::path(path).make_preferred().parent_path().wstring();
  const std::wstring name = path.filename().wstring();
  const std::wstring system = system_folder();
  if (system.empty()) {
    if (error) *error = win::error_text(GetLastError());
    return false;
  }
  // cmd.exe named in full as the application, so no other cmd.exe is ever searched for. /d: no
  // AutoRun commands from the registry; /v:off: "!" in a name is plain text. The script goes by its
  // bare name (letters, digits and a dot), run from its own folder: however odd the folder's name
  // ("&", "^", "%", parentheses), none of it is on the command line for cmd to read.
  const std::wstring cmd_exe = system + L"\\cmd.exe";
  std::wstring cmd;
  win::append_quoted(cmd, cmd_exe);
  cmd += L" /d /v:off /c ";
  cmd += name;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  static_assert(CREATE_NEW_CONSOLE == 0x00000010 && STARTF_USESHOWWINDOW == 0x00000001 && SW_HIDE == 0);
  if (!CreateProcessW(cmd_exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
    if (error) *error = win::error_text(GetLastError());
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // %TEMP% is the user's own and private; what is checked is that the name is a real folder.
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return os_error(dir, GetLastError());
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_error(dir, GetLastError());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(path_to_utf8(dir) + "：是链接，不是文件夹");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(path_to_utf8(dir) + "：不是文件夹");
  return {};
}

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& file) {
  // DeleteFileW removes a symbolic link itself, never its target.
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (!RemoveDirectoryW(file.c_str())) return os_error(file, GetLastError());
    } else if (!DeleteFileW(file.c_str())) {
      return os_error(file, GetLastError());
    }
  }
  return create_new(file);
}

Result<PrivateFile> PrivateFile::create_new(const std::filesystem::path& file) {
  // CREATE_NEW fails on any existing entry; FILE_FLAG_OPEN_REPARSE_POINT never follows one.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(file, GetLastError());
  return PrivateFile(reinterpret_cast<std::intptr_t>(h), file);
}

Result<PrivateFile> PrivateFile::open_read(const std::filesystem::path& file) {
  // No sharing for writes or deletion while it is read: the bytes checked are the bytes on disk.
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(file, GetLastError());
  PrivateFile out(reinterpret_cast<std::intptr_t>(h), file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return os_error(file, GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(path_to_utf8(file) + "：是链接，已拒绝");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(path_to_utf8(file) + "：不是普通文件");
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(path_to_utf8(file) + "：不是普通文件");
  return out;
}

Status PrivateFile::write(std::string_view bytes) {
  if (_handle == -1) return os_error(_path, ERROR_INVALID_HANDLE);
  const HANDLE h = reinterpret_cast<HANDLE>(_handle);
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return os_error(_path, GetLastError());
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::size_t> PrivateFile::read(char* buf, std::size_t n) {
  if (_handle == -1) return os_error(_path, ERROR_INVALID_HANDLE);
  DWORD got = 0;
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!ReadFile(reinterpret_cast<HANDLE>(_handle), buf, want, &got, nullptr)) return os_error(_path, GetLastError());
  return static_cast<std::size_t>(got);
}

Status PrivateFile::close() {
  if (_handle == -1) return {};
  const HANDLE h = reinterpret_cast<HANDLE>(_handle);
  _handle = -1;
  if (!CloseHandle(h)) return os_error(_path, GetLastError());
  return {};
}

}  // namespace orvane
