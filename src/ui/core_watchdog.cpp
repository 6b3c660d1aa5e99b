/*
 * Limits how often a failed core is started again within a sliding window and sets the pause
 * before each try.
 */
#include "ui/core_watchdog.h"

#include <cstdlib>
#include <string>

namespace orvane {

std::optional<RestartBudget::Try> RestartBudget::take(std::int64_t now_ms) {
  while (!_tries.empty() && now_ms - _tries.front() >= WINDOW_MS) _tries.pop_front();
  if (static_cast<int>(_tries.size()) >= MAX_TRIES) return std::nullopt;
  _tries.push_back(now_ms);
  // With a first pause of 2000 ms the tries wait 2000, 6000 and 12000 ms; a fourth within 120000
  // ms gets nothing.
  static constexpr int GROWTH[MAX_TRIES] = {1, 3, 6};
  const int number = static_cast<int>(_tries.size());
  return Try{number, _first_pause_ms * GROWTH[number - 1]};
}

int restart_first_pause_ms() {
  // The variable can only shorten the pause: 50 is taken, while 2001 or text without a number
  // falls back to 2000.
  if (const char* env = std::getenv("ORVANE_RESTART_PAUSE_MS"); env && *env) {
    try {
      const long value = std::stol(env);
      if (value >= 0 && value <= RestartBudget::FIRST_PAUSE_MS) return static_cast<int>(value);
    } catch (...) {
    }
  }
  return RestartBudget::FIRST_PAUSE_MS;
}

}  // namespace orvane
