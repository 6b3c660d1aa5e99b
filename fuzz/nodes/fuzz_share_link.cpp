// parse_share_link on any bytes: never throws, and a node it returns is an object with a text
// `type` and `id` that dumps as well-formed UTF-8 (a strict dump throws otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodes/share_links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<orvane::Node> n = orvane::parse_share_link(text);
  if (n) {
    if (!n->is_object() || !(*n)["type"].is_string() || !(*n)["id"].is_string()) std::abort();
    (void)n->dump();
  }
  return 0;
}
