#include <chrono>
#include <thread>

#include "platform/process.h"

#include "common/text.h"

namespace orvane {

std::optional<ProcessId> parse_process_id(std::string_view text) {
  const auto value = parse_int(text);
  // INT64_MIN has no positive counterpart; no process id is near it anyway.
  if (!value || *value == INT64_MIN) return std::nullopt;
  return *value;
}

void sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace orvane
