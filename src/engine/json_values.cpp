#include "engine/json_values.h"

#include <cmath>
#include <limits>

#include "common/text.h"
#include "engine/config_error.h"

namespace orvane {

using json = nlohmann::ordered_json;

bool _truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:  // array, object, binary
      return !value.empty();
  }
}

bool _truthy_field(const json& object, std::string_view key) { return NodeView(object).flag(key); }

std::string _text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_discarded()) return {};
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string _text_field(const json& object, std::string_view key) { return NodeView(object).text(key); }

namespace {

[[noreturn]] void _not_a_number(const json& value, std::string_view what) {
  std::string shown = _text(value);
  if (shown.size() > 40) shown = shown.substr(0, 40) + "…";
  throw ConfigError(std::string(what) + " 不是整数：" + shown);
}

}  // namespace

std::int64_t _to_int(const json& value, std::string_view what) {
  switch (value.type()) {
    case json::value_t::null:
      return 0;
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) _not_a_number(value, what);
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) _not_a_number(value, what);
      return static_cast<std::int64_t>(d);
    }
    case json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.empty()) return 0;
      const auto n = parse_int(text);
      if (!n) _not_a_number(value, what);
      return *n;
    }
    default:
      _not_a_number(value, what);
  }
}

const json NodeView::_null;

const json& NodeView::value(std::string_view key) const {
  if (_members == nullptr) return _null;
  for (const auto& member : *_members) {
    if (member.first == key) return member.second;
  }
  return _null;
}

std::int64_t NodeView::integer(std::string_view key) const {
  const json& v = value(key);
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return _to_int(v, "节点「" + text("name") + "」的 " + std::string(key));
}

json NodeView::list(std::string_view key, char separator) const {
  json out = json::array();
  const json& v = value(key);
  if (v.is_array()) {
    for (const auto& item : v) {
      std::string entry = _text(item);
      if (!entry.empty()) out.push_back(std::move(entry));
    }
    return out;
  }
  std::string whole = _text(v);
  if (separator == '\0') {
    if (!whole.empty()) out.push_back(std::move(whole));
    return out;
  }
  const auto trimmed = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  std::string_view rest = whole;
  while (!rest.empty()) {
    const std::size_t at = rest.find(separator);
    const std::string_view piece = trimmed(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    if (!piece.empty()) out.push_back(std::string(piece));
  }
  return out;
}

}  // namespace orvane
