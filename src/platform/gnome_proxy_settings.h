#pragma once
// Access to the GNOME proxy settings (GSettings schema org.gnome.system.proxy and its children
// .http, .https and .socks), shared by the system-proxy switch and the download proxy. Linux only.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace orvane::gnome {

inline constexpr const char* PROXY_SCHEMA = "org.gnome.system.proxy";

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

// Runs `work` on the one thread of this process that uses GSettings, and waits for it (at most
// 10 s; false then, and when the work could not be handed over). Every use of GSettings goes
// through here: the settings backend is created on that thread, and the reloads it does when
// another process changes the store run there too, so a write of ours never meets a reload of the
// same data on another thread (which loses the write, or breaks the backend's state). Pending
// reloads are taken in before `work` runs. Any thread; `work` must not throw.
bool on_settings_thread(const std::function<void()>& work);

// Whether the schema is installed (g_settings_new aborts the process on a missing schema).
inline bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, PROXY_SCHEMA, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

// The proxy settings, or those of one child ("http", "https", "socks").
inline SettingsPtr open(const char* child = nullptr) {
  if (!child) return SettingsPtr(g_settings_new(PROXY_SCHEMA));
  const std::string id = std::string(PROXY_SCHEMA) + "." + child;
  return SettingsPtr(g_settings_new(id.c_str()));
}

// A string GSettings handed over, as std::string (freed).
inline std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace orvane::gnome
