#pragma once
// The connection's watchdog rules: when a core that failed (it exited by itself, its controller
// stopped answering, it did not come back after a resume) is started again, and how long the
// watchdog waits before each try. The connection control applies them.
//
// Threads: plain values and pure functions, UI thread (no shared state).
#include <cstdint>
#include <deque>
#include <optional>

namespace orvane {

// The controller is asked this often (the connection's poll) with this time-out; a core whose
// controller has not answered for HANG_MS counts as hung.
inline constexpr int PING_TIMEOUT_MS = 2000;
inline constexpr std::int64_t HANG_MS = 5000;

// At most MAX_TRIES tries within WINDOW_MS, each after a longer pause than the one before.
class RestartBudget {
 public:
  static constexpr int MAX_TRIES = 3;
  static constexpr std::int64_t WINDOW_MS = 120000;
  static constexpr int FIRST_PAUSE_MS = 2000;

  explicit RestartBudget(int first_pause_ms = FIRST_PAUSE_MS) : _first_pause_ms(first_pause_ms) {}

  struct Try {
    int number = 0;    // 1 … MAX_TRIES: the tries of the window, this one included
    int pause_ms = 0;  // how long to wait before it
  };
  // Takes the next try at `now_ms` (a monotonic clock in ms), or nothing when the window's tries
  // are used up.
  std::optional<Try> take(std::int64_t now_ms);
  // A connection the user made or ended: earlier failures no longer count.
  void reset() { _tries.clear(); }

 private:
  int _first_pause_ms;
  std::deque<std::int64_t> _tries;  // when each try of the window was taken
};

// The pause before the first try: FIRST_PAUSE_MS, or the whole number of milliseconds in the
// environment variable ORVANE_RESTART_PAUSE_MS (the tests' way to shorten the pauses).
int restart_first_pause_ms();

}  // namespace orvane
