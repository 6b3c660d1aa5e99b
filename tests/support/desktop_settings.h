#pragma once
// Reads and writes the isolated GNOME proxy settings the way another program would: through the
// gsettings tool, so that what the client and its guard wrote is seen from outside.
#include <array>
#include <cstdio>
#include <string>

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

inline std::string proxy_mode() { return shell("gsettings get org.gnome.system.proxy mode"); }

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

}  // namespace orvane::test
