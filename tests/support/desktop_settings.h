#pragma once
// Reads and writes the per-user proxy settings the way another program would, so that what the
// client and its guard wrote is seen from outside: on Linux the isolated GNOME proxy settings
// through the gsettings tool, on Windows the Internet Settings values of the registry (the wine
// prefix of the run on the build machines). The expectations on top of these helpers are shared.
#include <array>
#include <cstdio>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <vector>
#endif

namespace orvane::test {

#ifdef _WIN32

namespace detail {

inline const wchar_t* internet_settings_key() {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

inline std::string registry_text(const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, internet_settings_key(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, internet_settings_key(), name, RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
      ERROR_SUCCESS)
    return {};
  text.resize(wcsnlen(text.c_str(), text.size()));
  std::string out;
  for (const wchar_t c : text) out += static_cast<char>(c);  // proxy servers are ASCII
  return out;
}

inline void set_registry_text(const wchar_t* name, const std::string& value) {
  const std::wstring wide(value.begin(), value.end());
  RegSetKeyValueW(HKEY_CURRENT_USER, internet_settings_key(), name, REG_SZ, wide.c_str(),
                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

inline DWORD proxy_enable() {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, internet_settings_key(), L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS)
    return 0;
  return value;
}

}  // namespace detail

// The per-user proxy values as this object found them, put back when it goes away; meanwhile the
// tests start from a machine without a proxy, as a fresh GNOME settings store gives them on Linux.
// One per test process, in main.
class FreshInternetSettings {
 public:
  FreshInternetSettings() {
    for (const wchar_t* name : NAMES) {
      Saved s;
      s.name = name;
      DWORD size = 0;
      s.present = RegGetValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), name, RRF_RT_ANY, &s.type, nullptr,
                               &size) == ERROR_SUCCESS;
      if (s.present) {
        s.data.resize(size);
        RegGetValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), name, RRF_RT_ANY, &s.type, s.data.data(),
                     &size);
      }
      saved_.push_back(std::move(s));
      RegDeleteKeyValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), name);
    }
  }
  ~FreshInternetSettings() {
    for (const Saved& s : saved_) {
      if (s.present)
        RegSetKeyValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), s.name, s.type, s.data.data(),
                        static_cast<DWORD>(s.data.size()));
      else
        RegDeleteKeyValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), s.name);
    }
  }
  FreshInternetSettings(const FreshInternetSettings&) = delete;
  FreshInternetSettings& operator=(const FreshInternetSettings&) = delete;

 private:
  static constexpr const wchar_t* NAMES[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
  struct Saved {
    const wchar_t* name = nullptr;
    bool present = false;
    DWORD type = 0;
    std::vector<unsigned char> data;
  };
  std::vector<Saved> saved_;
};

// The mode in GNOME's words, so that expectations read the same on both systems: "'manual'" while
// ProxyEnable is on, else "'none'".
inline std::string proxy_mode() { return detail::proxy_enable() ? "'manual'" : "'none'"; }

// No proxy (the state before a client connects).
inline void set_no_proxy() {
  const DWORD off = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), L"ProxyEnable", REG_DWORD, &off, sizeof off);
}

// Host and port of the proxy server ("" when none is set).
inline std::string proxy_host() {
  const std::string server = detail::registry_text(L"ProxyServer");
  return server.substr(0, server.rfind(':'));
}
inline std::string proxy_port() {
  const std::string server = detail::registry_text(L"ProxyServer");
  const std::size_t colon = server.rfind(':');
  return colon == std::string::npos ? std::string() : server.substr(colon + 1);
}

// The state a connected client leaves: the proxy on, pointing at host:port.
inline void set_manual_proxy(const std::string& host, int port) {
  detail::set_registry_text(L"ProxyServer", host + ":" + std::to_string(port));
  const DWORD on = 1;
  RegSetKeyValueW(HKEY_CURRENT_USER, detail::internet_settings_key(), L"ProxyEnable", REG_DWORD, &on, sizeof on);
}

// A user's own corporate proxy, proxy.corp.example:3128, with their own bypass list.
inline void set_corporate_proxy() {
  detail::set_registry_text(L"ProxyOverride", "*.corp.example;localhost");
  set_manual_proxy("proxy.corp.example", 3128);
}

// The proxy in effect as another program reads it: the switch, the server and the bypass list.
inline std::string proxy_view() {
  return std::to_string(detail::proxy_enable()) + " " + detail::registry_text(L"ProxyServer") + " " +
         detail::registry_text(L"ProxyOverride");
}

#else

inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 512> buf{};
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string proxy_mode() { return shell("gsettings get org.gnome.system.proxy mode"); }

// No proxy (the state before a client connects).
inline void set_no_proxy() { shell("gsettings set org.gnome.system.proxy mode 'none'"); }

// Host (without GNOME's quotes) and port of the HTTP proxy.
inline std::string proxy_host() {
  std::string host = shell("gsettings get org.gnome.system.proxy.http host");
  if (host.size() >= 2 && host.front() == '\'' && host.back() == '\'') host = host.substr(1, host.size() - 2);
  return host;
}
inline std::string proxy_port() { return shell("gsettings get org.gnome.system.proxy.http port"); }

// The state a connected client leaves: manual mode pointing at 127.0.0.1:port (or another host).
inline void set_manual_proxy(const std::string& host, int port) {
  for (const char* child : {"http", "https", "socks"}) {
    shell(std::string("gsettings set org.gnome.system.proxy.") + child + " host '" + host + "'");
    shell(std::string("gsettings set org.gnome.system.proxy.") + child + " port " + std::to_string(port));
  }
  shell("gsettings set org.gnome.system.proxy mode 'manual'");
}

// A user's own corporate proxy: manual, proxy.corp.example:3128 for every protocol, with their
// own bypass list.
inline void set_corporate_proxy() {
  shell("gsettings set org.gnome.system.proxy ignore-hosts \"['*.corp.example', 'localhost']\"");
  set_manual_proxy("proxy.corp.example", 3128);
}

// The proxy in effect as another program reads it: mode, the HTTP proxy and the bypass list.
inline std::string proxy_view() {
  return proxy_mode() + " " + shell("gsettings get org.gnome.system.proxy.http host") + ":" +
         shell("gsettings get org.gnome.system.proxy.http port") + " " +
         shell("gsettings get org.gnome.system.proxy ignore-hosts");
}

#endif

}  // namespace orvane::test
