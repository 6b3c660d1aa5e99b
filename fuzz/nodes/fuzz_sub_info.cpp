// extract_sub_info on any bytes. The first line is the usage header's value, the second the
// update interval, the rest the subscription text. Never throws, and every line is non-empty
// well-formed UTF-8 (a strict dump throws otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodes/sub_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next_line = [&rest]() {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return line;
  };
  const std::string_view usage = next_line();
  const std::string_view interval = next_line();
  orvane::Headers headers{{"Subscription-Userinfo", std::string(usage)},
                          {"profile-update-interval", std::string(interval)}};
  for (const std::string& line : orvane::extract_sub_info(rest, headers)) {
    if (line.empty()) std::abort();
    (void)orvane::Node(line).dump();
  }
  for (const std::string& line : orvane::nodes::detail::_parse_userinfo(usage)) (void)orvane::Node(line).dump();
  return 0;
}
