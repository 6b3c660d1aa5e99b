#pragma once
#include <optional>
#include <string_view>

#include "nodes/node.h"

namespace orvane {

// Containers nested deeper than this are read as null: real documents stay far below it, and it
// keeps every later walk, copy and dump of the data shallow.
inline constexpr int kMaxDocumentDepth = 64;

// Parses JSON text into plain data; `comments` also accepts // and /* */ comments (sing-box
// reads its configuration that way). Nothing when the text is not one valid JSON value with
// well-formed UTF-8 in its strings. Never throws; any thread.
std::optional<Node> _read_json(std::string_view text, bool comments);

}  // namespace orvane
