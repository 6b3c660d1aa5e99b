#pragma once
// The program's JSON type and the one way to read JSON that comes from outside (the profile,
// subscriptions, the core's controller replies).
//
// Json is nlohmann::ordered_json: key order is part of the profile's file format and of the
// generated core configuration. Threading: pure functions, any thread.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace orvane {

using Json = nlohmann::ordered_json;

// Deepest nesting of lists and objects accepted from outside. Real documents stay far below it;
// deeper input would make the recursive walks over the tree (dump, copies, comparisons) overflow
// the stack.
inline constexpr int MAX_JSON_DEPTH = 128;

struct JsonReadOptions {
  int max_depth = MAX_JSON_DEPTH;
  bool allow_comments = false;  // "//" and "/* */" comments, as the core's own reader accepts
};

// Parses `text` as one JSON document. Nothing when the text is not JSON or nests deeper than
// `options.max_depth`. Never throws except std::bad_alloc.
std::optional<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace orvane
