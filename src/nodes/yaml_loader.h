#pragma once
#include <optional>
#include <string_view>

#include "nodes/node.h"

namespace orvane::nodes::detail {

// Containers nested deeper than this are read as null: real documents stay far below it, and it
// keeps every later walk, copy and dump of the data shallow.
inline constexpr int kMaxDocumentDepth = 64;

// Loads one YAML document as plain data: maps, lists and scalars, with anchors, aliases and
// merge keys ("<<"). A plain scalar becomes a number only when it is a decimal integer or a plain
// decimal fraction without a leading zero (and an integer that fits 64 bits), a boolean only
// for true/false (also True, TRUE, False, FALSE), null for null (Null, NULL), "~" and an empty
// plain value; every other scalar, and every quoted or block scalar, stays text as written.
// Map keys are the key scalars' text.
//
// Work is bounded: containers deeper than kMaxDocumentDepth become null, a document nested
// 1000 levels deep fails, and aliases (with the copies kept of anchored values) may produce
// at most an amount of data in proportion to the text (an alias bomb fails instead of expanding).
// Nothing when the text is not valid YAML, holds more than one document, uses an unknown alias,
// a map or list as a key, a merge value that is not a map or list of maps, or exceeds the alias
// budget. Never throws; any thread.
//
// With `only_key`, a root map is built with that member only (the rest is read but not built),
// which is all a subscription reader needs; the result is the same as a full load's member.
std::optional<Node> _load_yaml(std::string_view text, std::string_view only_key = {});

}  // namespace orvane::nodes::detail
