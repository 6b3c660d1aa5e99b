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

// A read-only view of one stored node with the loose-value rules above: every field is optional,
// and a missing field reads as null, "", 0 or false. The view borrows the node, which must outlive
// it and stay unchanged while it is used. Fields are found by a plain scan of the node's keys (a
// node holds a dozen or two), without building a key string per lookup.
class NodeView {
 public:
  using Json = nlohmann::ordered_json;

  explicit NodeView(const Json& node) : _members(node.is_object() ? &node.get_ref<const Json::object_t&>() : nullptr) {}

  // The stored value, or null when the field is absent (also for a node that is no object).
  const Json& value(std::string_view key) const;
  bool has(std::string_view key) const { return &value(key) != &_null; }
  // _text of the value.
  std::string text(std::string_view key) const { return _text(value(key)); }
  // _truthy of the value: present and not empty, zero, false or null.
  bool flag(std::string_view key) const { return _truthy(value(key)); }
  // _to_int of the value; a failure names the node ("节点「name」的 port") without its credentials.
  std::int64_t integer(std::string_view key) const;
  // The value's texts as a list: a stored list entry by entry (empty entries dropped); a text split
  // at `separator` into pieces without surrounding blanks (empty pieces dropped), or with no
  // separator ('\0') taken whole.
  Json list(std::string_view key, char separator = '\0') const;

 private:
  static const Json _null;
  const Json::object_t* _members;
};

}  // namespace orvane
