#pragma once
// A field of a JSON object (a node, a subscription, the settings) as text for the window: a string
// as it is, an integer in decimal, nothing for anything else or a missing field. Any thread.
#include <QString>
#include <string>

#include "common/json.h"

namespace orvane {

inline QString json_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  if (it->is_number_integer()) return QString::number(it->get<long long>());
  return {};
}

// A text field only: `absent` for anything but a string.
inline QString json_string(const Json& object, const char* key, const QString& absent = {}) {
  if (!object.is_object()) return absent;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : absent;
}

inline QString json_text(const Json* object, const char* key) { return object ? json_text(*object, key) : QString(); }

}  // namespace orvane
