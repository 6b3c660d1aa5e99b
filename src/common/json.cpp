#include "common/json.h"

namespace orvane {

std::optional<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  bool too_deep = false;
  // The parser itself is iterative; the callback only watches the depth and drops everything
  // once the limit is passed, so a hostile document costs no more than its own size.
  const Json::parser_callback_t watch_depth = [&](int depth, Json::parse_event_t event, Json&) {
    if (too_deep) return false;
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= options.max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), watch_depth, /*allow_exceptions=*/false, options.allow_comments);
  if (too_deep || doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string json_file_bytes(const Json& doc) {
  const std::string lf = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16 + 2);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
  return out;
}

}  // namespace orvane
