#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "nodes/node.h"

namespace orvane::nodes::detail {

// Module-internal.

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
// well-formed UTF-8 in its strings, or when it nests lists and objects MAX_JSON_DEPTH deep or
// more (the same cap as parse_json; skipped members count too). Never throws; any thread.
std::optional<Node> _read_json(std::string_view text, bool comments, const JsonPick* pick = nullptr);

}  // namespace orvane::nodes::detail
