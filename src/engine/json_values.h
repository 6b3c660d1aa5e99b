#pragma once
// Reading loosely typed profile values (nodes and settings come from JSON files, subscription
// documents and the node editor, so a port may be 443 or "443"). Module-internal to the engine.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

// True when the value is present and not empty, zero, false or null.
bool _truthy(const nlohmann::ordered_json& value);
bool _truthy_field(const nlohmann::ordered_json& object, std::string_view key);

// The value as text: a string as it is, null or absent as "", a number or boolean in its JSON form.
std::string _text(const nlohmann::ordered_json& value);
std::string _text_field(const nlohmann::ordered_json& object, std::string_view key);

// The value as a whole number: integers as they are, a float only when it has no fraction, a
// boolean as 0 or 1, a text of digits (blanks around it and a sign allowed), null or "" as 0.
// Anything else fails with ConfigError naming `what` and the value.
std::int64_t _to_int(const nlohmann::ordered_json& value, std::string_view what);

}  // namespace orvane
