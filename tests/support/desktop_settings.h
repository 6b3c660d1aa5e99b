#pragma once
// Reads and writes the desktop's proxy settings the way another program would, so that what the
// client and its guard wrote is seen from outside. Linux: the isolated GNOME settings through the
// gsettings tool. Windows: the user's Internet Settings in the registry (ProxyEnable, ProxyServer,
// ProxyOverride); the text they give is the same on both, so the tests compare it alike.
#include <array>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane::test {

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

#ifdef _WIN32

namespace desktop_detail {
inline constexpr const char* KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

inline std::string read_text(const char* name) {
  char value[1024] = {};
  DWORD size = sizeof(value);
  if (RegGetValueA(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) return {};
  return value;
}

inline DWORD read_number(const char* name) {
  DWORD value = 0, size = sizeof(value);
  if (RegGetValueA(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) return 0;
  return value;
}

inline void write_text(const char* name, const std::string& value) {
  RegSetKeyValueA(HKEY_CURRENT_USER, KEY, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

inline void write_number(const char* name, DWORD value) {
  RegSetKeyValueA(HKEY_CURRENT_USER, KEY, name, REG_DWORD, &value, sizeof(value));
}
}  // namespace desktop_detail

inline std::string proxy_mode() { return desktop_detail::read_number("ProxyEnable") ? "'manual'" : "'none'"; }

// No proxy (the state before a client connects).
inline void set_no_proxy() { desktop_detail::write_number("ProxyEnable", 0); }

inline void set_manual_proxy(const std::string& host, int port) {
  desktop_detail::write_text("ProxyServer", host + ":" + std::to_string(port));
  desktop_detail::write_number("ProxyEnable", 1);
}

inline void set_corporate_proxy() {
  desktop_detail::write_text("ProxyOverride", "*.corp.example;localhost");
  set_manual_proxy("proxy.corp.example", 3128);
}

inline std::string proxy_view() {
  return proxy_mode() + " " + desktop_detail::read_text("ProxyServer") + " " +
         desktop_detail::read_text("ProxyOverride");
}

#else

inline std::string proxy_mode() { return shell("gsettings get org.gnome.system.proxy mode"); }

// No proxy (the state before a client connects).
inline void set_no_proxy() { shell("gsettings set org.gnome.system.proxy mode 'none'"); }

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
