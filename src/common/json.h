#pragma once
// The program's JSON type and the one way to read JSON that comes from outside (the profile,
// subscriptions, the core's controller replies).
//
// Json is nlohmann::ordered_json: key order is part of the profile's file format and of the
// generated core configuration. Threading: pure functions, any thread.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

// The bytes of a JSON file as the program writes them (the profile, the core's configuration):
// UTF-8 without byte-order mark, two-space indentation, non-ASCII characters as themselves, CR LF
// line ends, a line end after the last line. Text that is not valid UTF-8 is written as U+FFFD
// instead of failing.
std::string json_file_bytes(const Json& doc);

}  // namespace orvane
