#include "engine/json_values.h"

#include <charconv>
#include <cmath>
#include <limits>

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

bool _truthy_field(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && _truthy(*it);
}

std::string _text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_discarded()) return {};
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string _text_field(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it == object.end() ? std::string() : _text(*it);
}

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
      std::string_view text = value.get_ref<const std::string&>();
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
      while (!text.empty() && blank(text.front())) text.remove_prefix(1);
      while (!text.empty() && blank(text.back())) text.remove_suffix(1);
      if (value.get_ref<const std::string&>().empty()) return 0;
      bool negative = false;
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      if (text.empty()) _not_a_number(value, what);
      for (char c : text)
        if (c < '0' || c > '9') _not_a_number(value, what);
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) _not_a_number(value, what);
      return negative ? -n : n;
    }
    default:
      _not_a_number(value, what);
  }
}

}  // namespace orvane
