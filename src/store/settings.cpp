#include "store/settings.h"

namespace orvane {

const std::vector<SettingDef>& settings_table() {
  static const std::vector<SettingDef> table = {
      {"mixed_port", SettingKind::port, true, DEFAULT_MIXED_PORT},
      {"api_port", SettingKind::port, true, DEFAULT_API_PORT},
      {"theme", SettingKind::text, true, "light"},
      {"sys_proxy", SettingKind::boolean, true, true},
      {"tun_mode", SettingKind::boolean, true, false},
      {"latency_url", SettingKind::text, true, "https://www.gstatic.com/generate_204"},
      {"auto_connect", SettingKind::boolean, true, false},
      {"log_keep_days", SettingKind::whole_number, true, 7},
      {"rule_mode", SettingKind::text, false, "lan"},
      // An empty object: a group missing from it is on, so every group is on.
      {"rules", SettingKind::object, false, Json::object()},
      {"close_to_tray", SettingKind::boolean, false, true},
      {"sub_auto_update", SettingKind::boolean, false, false},
      {"sub_interval_h", SettingKind::whole_number, false, 6},
      {"game_mode", SettingKind::boolean, false, false},
      {"silent_start", SettingKind::boolean, false, false},
      // A core that exits by itself or stops answering is started again (a few times).
      {"auto_restart_core", SettingKind::boolean, false, true},
  };
  return table;
}

const SettingDef* find_setting(std::string_view key) {
  for (const SettingDef& def : settings_table())
    if (def.key == key) return &def;
  return nullptr;
}

Json default_settings() {
  Json settings = Json::object();
  for (const SettingDef& def : settings_table())
    if (def.in_new_profile) settings[std::string(def.key)] = def.fallback;
  return settings;
}

bool setting_valid(std::string_view key, const Json& value) {
  const SettingDef* def = find_setting(key);
  if (!def) return true;
  switch (def->kind) {
    case SettingKind::port:
      if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535;
      if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
      return false;
    case SettingKind::boolean:
      return value.is_boolean();
    case SettingKind::text:
      return value.is_string();
    case SettingKind::whole_number:
      return value.is_number_integer();
    case SettingKind::object:
      return value.is_object();
  }
  return false;
}

Json setting_value(const Json& settings, std::string_view key) {
  const SettingDef* def = find_setting(key);
  if (settings.is_object())
    if (const auto it = settings.find(key); it != settings.end() && setting_valid(key, *it)) return *it;
  return def ? def->fallback : Json();
}

std::int64_t port_setting(const Json& settings, std::string_view key) {
  const Json value = setting_value(settings, key);
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

bool bool_setting(const Json& settings, std::string_view key) {
  const Json value = setting_value(settings, key);
  return value.is_boolean() && value.get<bool>();
}

std::int64_t int_setting(const Json& settings, std::string_view key) {
  const Json value = setting_value(settings, key);
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

std::string text_setting(const Json& settings, std::string_view key) {
  const Json value = setting_value(settings, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace orvane
