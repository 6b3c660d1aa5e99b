// Linux: the GNOME proxy settings through GSettings. The schema org.gnome.system.proxy and its
// children .http, .https and .socks hold mode, hosts, ports and ignore-hosts.
#include <gio/gio.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/process.h"
#include "platform/gnome_proxy_settings.h"
#include "platform/system_proxy.h"

namespace orvane {

using gnome::open;
using gnome::PROXY_SCHEMA;
using gnome::schema_installed;
using gnome::SettingsPtr;

Status set_system_proxy(bool enable, int port) {
  if (!schema_installed())
    return Status::failure(std::string("the GNOME proxy settings (") + PROXY_SCHEMA + ") are not installed");
  SettingsPtr root = open();
  bool ok = true;
  if (enable) {
    std::vector<const char*> strv(std::begin(GNOME_IGNORE_HOSTS), std::end(GNOME_IGNORE_HOSTS));
    strv.push_back(nullptr);
    for (const char* child : {"http", "https", "socks"}) {
      SettingsPtr s = open(child);
      ok = ok && g_settings_set_string(s.get(), "host", "127.0.0.1");
      ok = ok && g_settings_set_int(s.get(), "port", port);
    }
    ok = ok && g_settings_set_strv(root.get(), "ignore-hosts", strv.data());
    // The mode last, as ProxyEnable on Windows: never manual with the previous host or port.
    ok = ok && g_settings_set_string(root.get(), "mode", "manual");
  } else {
    // Only the mode: hosts, ports, the PAC address and ignore-hosts stay what they were.
    ok = g_settings_set_string(root.get(), "mode", "none");
  }
  g_settings_sync();
  if (!ok) return Status::failure("the GNOME proxy settings could not be written");
  // GSettings tells its readers by itself; _notify_internet_settings_changed has nothing to do.
  return {};
}

std::pair<int, std::string> read_system_proxy() {
  if (!schema_installed()) return {0, ""};
  SettingsPtr root = open();
  gchar* mode = g_settings_get_string(root.get(), "mode");
  const int enable = mode && std::string_view(mode) == "manual" ? 1 : 0;
  g_free(mode);
  SettingsPtr http = open("http");
  gchar* host = g_settings_get_string(http.get(), "host");
  const int port = g_settings_get_int(http.get(), "port");
  std::string server;
  if (host && *host) server = std::string(host) + ":" + std::to_string(port);
  g_free(host);
  return {enable, server};
}

Result<ProxySetting> read_proxy_setting() {
  if (!schema_installed())
    return fail(std::string("the GNOME proxy settings (") + PROXY_SCHEMA + ") are not installed");
  ProxySetting setting;
  const auto text = [&](GSettings* s, const char* key, const std::string& name) {
    gchar* value = g_settings_get_string(s, key);
    setting.values.emplace_back(name, value ? value : "");
    g_free(value);
  };
  SettingsPtr root = open();
  text(root.get(), "mode", "mode");
  text(root.get(), "autoconfig-url", "autoconfig-url");
  std::string hosts;
  if (gchar** list = g_settings_get_strv(root.get(), "ignore-hosts")) {
    for (gchar** at = list; *at; ++at) {
      if (at != list) hosts += '\n';
      hosts += *at;
    }
    g_strfreev(list);
  }
  setting.values.emplace_back("ignore-hosts", hosts);
  for (const char* child : {"http", "https", "socks"}) {
    SettingsPtr s = open(child);
    text(s.get(), "host", std::string(child) + ".host");
    setting.values.emplace_back(std::string(child) + ".port", std::to_string(g_settings_get_int(s.get(), "port")));
  }
  return setting;
}

Status write_proxy_setting(const ProxySetting& setting) {
  if (!schema_installed())
    return Status::failure(std::string("the GNOME proxy settings (") + PROXY_SCHEMA + ") are not installed");
  SettingsPtr root = open();
  bool ok = true;
  for (const char* child : {"http", "https", "socks"}) {
    SettingsPtr s = open(child);
    if (const std::string* host = setting.find(std::string(child) + ".host"))
      ok = ok && g_settings_set_string(s.get(), "host", host->c_str());
    if (const std::string* port = setting.find(std::string(child) + ".port")) {
      const auto value = parse_process_id(*port);  // a plain decimal
      if (value && *value >= 0 && *value <= 65535)
        ok = ok && g_settings_set_int(s.get(), "port", static_cast<int>(*value));
    }
  }
  if (const std::string* hosts = setting.find("ignore-hosts")) {
    std::vector<std::string> entries;
    for (size_t at = 0; at < hosts->size();) {
      const size_t end = std::min(hosts->find('\n', at), hosts->size());
      entries.push_back(hosts->substr(at, end - at));
      at = end + 1;
    }
    std::vector<const char*> strv;
    for (const std::string& e : entries) strv.push_back(e.c_str());
    strv.push_back(nullptr);
    ok = ok && g_settings_set_strv(root.get(), "ignore-hosts", strv.data());
  }
  if (const std::string* url = setting.find("autoconfig-url"))
    ok = ok && g_settings_set_string(root.get(), "autoconfig-url", url->c_str());
  // The mode last: never back in manual or auto mode with hosts that are still ours.
  if (const std::string* mode = setting.find("mode")) {
    // One of the schema's choices; anything else would be refused by GSettings.
    const bool known = *mode == "none" || *mode == "manual" || *mode == "auto";
    ok = ok && g_settings_set_string(root.get(), "mode", known ? mode->c_str() : "none");
  }
  g_settings_sync();
  if (!ok) return Status::failure("the GNOME proxy settings could not be written");
  return {};
}

void _notify_internet_settings_changed() {}

namespace detail {
Status remove_auto_config() { return {}; }
}  // namespace detail

}  // namespace orvane
