// Windows: the per-user Internet Settings in the registry.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "platform/system_proxy.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

// Returns the registry error code instead of throwing, as the other helpers here do, so callers
// can chain writes on `rc` and stop at the first failure.
LONG set_dword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// A text value, or nothing when it is missing or not text.
std::optional<std::wstring> get_string(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  // The first query passes no buffer and only learns the type and the byte size; the second one
  // fetches the data.
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  // One character more than reported, which also covers an odd byte count that the division rounds
  // down. A value that outgrows the buffer between the two queries makes the second one fail, and
  // the result is then nothing.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
    return std::nullopt;
  // `got` is in bytes: 30 gives 15 characters, and the loop below drops the stored null to leave
  // 14. Registry text may be stored with no terminator or with several, so the nulls are stripped
  // in a loop.
  buf.resize(got / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return buf;
}

// A value that is already missing counts as deleted, so callers can ask for absence without
// checking first.
LONG delete_value(HKEY key, const wchar_t* name) {
  const LONG rc = RegDeleteValueW(key, name);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The Internet Settings key, opened (never created) for reading and writing; null with the error.
HKEY open_settings(LONG& rc) {
  // The caller owns the returned key and must close it; on null there is nothing to close and `rc`
  // holds the reason.
  HKEY key = nullptr;
  const std::wstring path = win::widen(INTERNET_SETTINGS);
  rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE | KEY_READ, &key);
  return rc == ERROR_SUCCESS ? key : nullptr;
}

// The text values that are saved, restored and written by name. ProxyEnable is not among them
// because it is a DWORD and has its own order in the writes.
constexpr const wchar_t* KEPT_TEXTS[] = {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};

// A failure as the user reads it: a Chinese sentence, then the system's text of the error.
Status registry_failure(LONG rc) {
  return Status::failure("无法读写 Internet 设置（注册表）：" + win::error_text(static_cast<unsigned long>(rc)));
}

}  // namespace

// Switching off touches only the flag, so the server and the bypass list stay in the registry.
Status set_system_proxy(bool enable, int port) {
  HKEY key = nullptr;
  const std::wstring path = win::widen(INTERNET_SETTINGS);
  // Opened, never created: a machine without the key is left as it is.
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_WRITE | KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return registry_failure(rc);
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
  if (rc != ERROR_SUCCESS) return registry_failure(rc);
  // Reached only when all three writes succeeded, so a port that was only partly written is not
  // noted.
  if (enable) detail::note_proxy_written(port);
  detail::request_proxy_notification();
  return {};
}

// A key that cannot be opened reads as {0, ""}, the same as a key without these values. The server
// text is returned even when the flag is 0.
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

// Missing values are left out rather than stored as empty, so write_proxy_setting can tell "was
// absent" from "was empty".
Result<ProxySetting> read_proxy_setting() {
  LONG rc = 0;
  HKEY key = open_settings(rc);
  if (!key) return fail(win::error_text(static_cast<unsigned long>(rc)));
  ProxySetting setting;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD)
    setting.values.emplace_back("ProxyEnable", std::to_string(value));
  for (const wchar_t* name : KEPT_TEXTS)
    if (auto text = get_string(key, name)) setting.values.emplace_back(win::narrow(name), win::narrow(*text));
  RegCloseKey(key);
  return setting;
}

Status write_proxy_setting(const ProxySetting& setting) {
  LONG rc = 0;
  HKEY key = open_settings(rc);
  if (!key) return registry_failure(rc);
  for (const wchar_t* name : KEPT_TEXTS) {
    if (rc != ERROR_SUCCESS) break;
    const std::string* text = setting.find(win::narrow(name));
    // A saved text is written back even when empty. One missing from `setting` is deleted, except
    // AutoConfigURL, where the address now in the registry stays.
    if (text)
      rc = set_string(key, name, win::widen(*text));
    else if (std::wstring_view(name) != L"AutoConfigURL")
      rc = delete_value(key, name);
  }
  // The flag last, as when switching on.
  if (rc == ERROR_SUCCESS) {
    const std::string* enable = setting.find("ProxyEnable");
    // Any nonzero number is written as 1, so "5" restores as 1 and "0" as 0. With no saved flag,
    // or one that does not parse, the value is deleted.
    const auto flag = enable ? parse_process_id(*enable) : std::nullopt;
    rc = flag ? set_dword(key, L"ProxyEnable", *flag != 0 ? 1 : 0) : delete_value(key, L"ProxyEnable");
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return registry_failure(rc);
  detail::request_proxy_notification();
  return {};
}

// An empty optional means the value should be absent; write_proxy_values turns it into a deletion.
std::vector<std::pair<std::string, std::optional<std::string>>> proxy_values_of_ours(int port) {
  return {{"ProxyServer", "127.0.0.1:" + std::to_string(port)},
          {"ProxyOverride", std::string(PROXY_BYPASS_LIST)},
          {"AutoConfigURL", std::nullopt}};
}

namespace detail {
// Stops at the first failure without undoing the values already written, and notifies only when
// the whole list went through.
Status write_proxy_values(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
  LONG rc = 0;
  HKEY key = open_settings(rc);
  if (!key) return registry_failure(rc);
  for (const auto& [name, value] : values) {
    if (rc != ERROR_SUCCESS) break;
    const std::wstring wide = win::widen(name);
    // Only the texts; the flag is the user's.
    if (std::find(std::begin(KEPT_TEXTS), std::end(KEPT_TEXTS), std::wstring_view(wide)) == std::end(KEPT_TEXTS))
      continue;
    rc = value ? set_string(key, wide.c_str(), win::widen(*value)) : delete_value(key, wide.c_str());
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return registry_failure(rc);
  request_proxy_notification();
  return {};
}

// Sends no notification itself, unlike the other writers; a caller that needs programs to notice
// must request one.
Status remove_auto_config() {
  LONG rc = 0;
  HKEY key = open_settings(rc);
  if (!key) return registry_failure(rc);
  rc = delete_value(key, L"AutoConfigURL");
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return registry_failure(rc);
  return {};
}
}  // namespace detail

// Broadcasts to all top-level windows and waits for them. The 4000 ms limit applies to each
// window, so the call can block for longer in total; hung windows are skipped early. The outcome
// is ignored.
void _notify_internet_settings_changed() {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Internet Settings"),
                      SMTO_ABORTIFHUNG, 4000, &result);
}

}  // namespace orvane
