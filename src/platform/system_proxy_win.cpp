// Windows: the per-user Internet Settings in the registry.
#include <windows.h>

#include "platform/system_proxy.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

LONG set_dword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

Status set_system_proxy(bool enable, int port) {
  HKEY key = nullptr;
  const std::wstring path = win::widen(INTERNET_SETTINGS);
  // Opened, never created: a machine without the key is left as it is.
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE | KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return Status::failure(win::error_text(static_cast<unsigned long>(rc)));
  if (enable) {
    // Server and bypass list first, the flag last: programs that read the values in between never
    // see the proxy on with the previous port, and a failed write never leaves it switched on.
    rc = set_string(key, L"ProxyServer", L"127.0.0.1:" + std::to_wstring(port));
    if (rc == ERROR_SUCCESS) rc = set_string(key, L"ProxyOverride", win::widen(PROXY_BYPASS_LIST));
    if (rc == ERROR_SUCCESS) rc = set_dword(key, L"ProxyEnable", 1);
  } else {
    rc = set_dword(key, L"ProxyEnable", 0);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Status::failure(win::error_text(static_cast<unsigned long>(rc)));
  detail::request_proxy_notification();
  return {};
}

std::pair<int, std::string> read_system_proxy() {
  HKEY key = nullptr;
  const std::wstring path = win::widen(INTERNET_SETTINGS);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {0, ""};
  int enable = 0;
  std::string server;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD)
    enable = static_cast<int>(value);
  size = 0;
  if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
        ERROR_SUCCESS) {
      buf.resize(got / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      server = win::narrow(buf);
    }
  }
  RegCloseKey(key);
  return {enable, server};
}

void _notify_internet_settings_changed() {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Internet Settings"),
                      SMTO_ABORTIFHUNG, 4000, &result);
}

}  // namespace orvane
