// parse_subscription_text on any bytes: never throws, and every node dumps as well-formed UTF-8
// (a strict dump throws otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodes/subscription_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const orvane::Node& n : orvane::parse_subscription_text(text)) {
    if (!n.is_object() || !n["type"].is_string()) std::abort();
    (void)n.dump();
  }
  return 0;
}
