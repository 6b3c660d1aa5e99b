// Windows: the per-user Run key.
#include <windows.h>

#include "platform/autostart.h"
#include "platform/win_strings.h"

namespace orvane {

namespace {

std::string _rc_text(LONG rc) { return win::error_text(static_cast<unsigned long>(rc)); }

}  // namespace

std::filesystem::path autostart_entry_path() { return {}; }

Result<bool> autostart_enabled() {
  HKEY key = nullptr;
  const std::wstring path = win::widen(RUN_KEY);
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return fail(_rc_text(rc));
  const std::wstring name = win::widen(AUTOSTART_NAME);
  rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return fail(_rc_text(rc));
  return true;
}

std::optional<std::string> autostart_command() {
  HKEY key = nullptr;
  const std::wstring path = win::widen(RUN_KEY);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring name = win::widen(AUTOSTART_NAME);
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::string> out;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
        ERROR_SUCCESS) {
      buf.resize(got / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      out = win::narrow(buf);
    }
  }
  RegCloseKey(key);
  return out;
}

Status set_autostart(bool on, const std::filesystem::path& exe) {
  HKEY key = nullptr;
  const std::wstring path = win::widen(RUN_KEY);
  LONG rc = on ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr)
               : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &key);
  if (!on && rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return Status::failure(_rc_text(rc));
  const std::wstring name = win::widen(AUTOSTART_NAME);
  if (on) {
    // Quoted, so a path with blanks is not read as a program and arguments.
    const std::wstring data = L"\"" + exe.wstring() + L"\"";
    rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(key, name.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Status::failure(_rc_text(rc));
  return {};
}

}  // namespace orvane
