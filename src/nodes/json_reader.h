#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "nodes/node.h"

namespace orvane {

// Module-internal. Containers nested deeper than this are read as null: real documents stay far below it, and it
// keeps every later walk, copy and dump of the data shallow.
inline constexpr int kMaxDocumentDepth = 64;

// What a reader needs of a document: of the root object only the member `root_key`, and of
// each object in that member's list, every member except those in `skip_in_entries`. Members
// left out are read (and checked) but not built.
//
// With a sink, the entries of that list are handed over one by one as each is complete and
// are not kept in the document (the list stays empty): a reader converts them while the rest
// is parsed, and memory stays small. restart() tells that `root_key` was given again (the
// later member replaces the earlier one). Entries already handed over belong to a document
// that may still turn out invalid: use them only when _read_json succeeds.
class JsonEntrySink {
 public:
  virtual ~JsonEntrySink() = default;
  virtual void restart() = 0;
  virtual void entry(Node&& e) = 0;
};

struct JsonPick {
  std::string_view root_key;
  std::vector<std::string_view> skip_in_entries;
  JsonEntrySink* sink = nullptr;
};

// Parses JSON text into plain data; `comments` also accepts // and /* */ comments (sing-box
// reads its configuration that way). Nothing when the text is not one valid JSON value with
// well-formed UTF-8 in its strings. Never throws; any thread.
std::optional<Node> _read_json(std::string_view text, bool comments, const JsonPick* pick = nullptr);

}  // namespace orvane
