#pragma once
// The profile's settings: the one table of their keys, defaults and accepted values. Everybody
// who reads a setting takes its default from here.
//
// Threading: constant data and pure functions, any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace orvane {

inline constexpr std::int64_t DEFAULT_MIXED_PORT = 2080;
inline constexpr std::int64_t DEFAULT_API_PORT = 9090;

// What a setting accepts. A value of another kind is repaired to the default when the profile is
// loaded.
enum class SettingKind {
  port,          // a whole number 1–65535
  boolean,       // true or false
  text,          // a string
  whole_number,  // any whole number
  object,        // a JSON object
};

struct SettingDef {
  std::string_view key;
  SettingKind kind;
  bool in_new_profile;  // one of the eight keys every new profile is written with
  Json fallback;        // the default: in a new profile, and for readers when the key is absent
};

// The sixteen settings, the eight of a new profile first, in the order a new profile has them.
const std::vector<SettingDef>& settings_table();

// The entry of a known key, or null.
const SettingDef* find_setting(std::string_view key);

// The settings object of a new profile: the eight keys with their defaults.
Json default_settings();

// Whether `value` is acceptable for the known setting `key`; true for keys not in the table.
bool setting_valid(std::string_view key, const Json& value);

// The value of `key` in `settings` when present and acceptable, else its default (null for a key
// not in the table).
Json setting_value(const Json& settings, std::string_view key);

// A port setting as a number: the value when it is a whole number 1–65535, else the default.
std::int64_t port_setting(const Json& settings, std::string_view key);

// setting_value of a boolean, whole-number or text setting as that type (false, 0 or "" for a key
// that is not of that kind).
bool bool_setting(const Json& settings, std::string_view key);
std::int64_t int_setting(const Json& settings, std::string_view key);
std::string text_setting(const Json& settings, std::string_view key);

}  // namespace orvane
