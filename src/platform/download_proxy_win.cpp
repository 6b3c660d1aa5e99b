// Windows: the current user's Internet Settings proxy as WinHTTP reads it.
#include <windows.h>
#include <winhttp.h>

#include <cwchar>
#include <string>

#include "platform/download_proxy.h"
#include "platform/system_proxy.h"
#include "platform/win_strings.h"

namespace orvane {

namespace {

// Takes a string WinHTTP allocated and frees it.
std::string take(LPWSTR text) {
  if (!text) return {};
  std::string out = win::narrow(text);
  GlobalFree(text);
  return out;
}

std::wstring reg_text(const wchar_t* name) {
  const std::wstring key = win::widen(INTERNET_SETTINGS);
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
    return {};
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

// The Internet Settings values themselves, for systems whose WinHTTP reads only the binary
// connection settings (the program's own switch writes the values).
DownloadProxy registry_proxy(std::string_view scheme) {
  const std::wstring key = win::widen(INTERNET_SETTINGS);
  DWORD enable = 0, size = sizeof enable;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &size) !=
          ERROR_SUCCESS ||
      enable == 0)
    return {};
  DownloadProxy out;
  out.proxy = detail::_proxy_for_scheme(win::narrow(reg_text(L"ProxyServer")), scheme);
  if (!out.proxy.empty()) out.no_proxy = detail::_no_proxy_list(win::narrow(reg_text(L"ProxyOverride")));
  return out;
}

}  // namespace

DownloadProxy system_download_proxy(std::string_view scheme) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return registry_proxy(scheme);
  take(config.lpszAutoConfigUrl);
  const std::string server = take(config.lpszProxy);
  const std::string bypass = take(config.lpszProxyBypass);
  DownloadProxy out;
  if (!server.empty()) {
    out.proxy = detail::_proxy_for_scheme(server, scheme);
    out.no_proxy = detail::_no_proxy_list(bypass);
  }
  return out.proxy.empty() ? registry_proxy(scheme) : out;
}

}  // namespace orvane
