// Linux: the GNOME proxy settings when their mode is manual, else the proxy environment variables.
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/download_proxy.h"
#include "platform/gnome_proxy_settings.h"

namespace orvane {
namespace {

using gnome::schema_installed;
using gnome::SettingsPtr;
using gnome::take;

// "host:port" of one child schema (http, https, socks), empty when it has no host.
std::string server_of(const char* child) {
  SettingsPtr s = gnome::open(child);
  const std::string host = take(g_settings_get_string(s.get(), "host"));
  const int port = g_settings_get_int(s.get(), "port");
  if (host.empty() || port <= 0) return {};
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Settings thread.
std::optional<DownloadProxy> read_gnome_proxy(std::string_view scheme) {
  if (!schema_installed()) return std::nullopt;
  SettingsPtr root = gnome::open();
  if (take(g_settings_get_string(root.get(), "mode")) != "manual") return std::nullopt;
  DownloadProxy out;
  if (const std::string s = server_of(scheme == "https" ? "https" : "http"); !s.empty()) {
    out.proxy = "http://" + s;
  } else if (const std::string socks = server_of("socks"); !socks.empty()) {
    out.proxy = "socks5h://" + socks;
  }
  gchar** ignore = g_settings_get_strv(root.get(), "ignore-hosts");
  std::string bypass;
  for (gchar** p = ignore; p && *p; ++p) bypass += std::string(*p) + ";";
  g_strfreev(ignore);
  out.no_proxy = detail::_no_proxy_list(bypass);
  return out;
}

std::optional<DownloadProxy> gnome_proxy(std::string_view scheme) {
  std::optional<DownloadProxy> out;
  (void)gnome::on_settings_thread([&] { out = read_gnome_proxy(scheme); });
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

DownloadProxy system_download_proxy(std::string_view scheme) {
  if (auto gnome = gnome_proxy(scheme)) return *gnome;
  DownloadProxy out;
  // libcurl's own order: the scheme's variable (http_proxy in lower case only), then all_proxy.
  if (scheme == "https") {
    out.proxy = env("https_proxy");
    if (out.proxy.empty()) out.proxy = env("HTTPS_PROXY");
  } else {
    out.proxy = env("http_proxy");
  }
  if (out.proxy.empty()) out.proxy = env("all_proxy");
  if (out.proxy.empty()) out.proxy = env("ALL_PROXY");
  if (!out.proxy.empty() && out.proxy.find("://") == std::string::npos) out.proxy = "http://" + out.proxy;
  out.no_proxy = env("no_proxy");
  if (out.no_proxy.empty()) out.no_proxy = env("NO_PROXY");
  return out;
}

}  // namespace orvane
