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

// Whether the controller is hung, judged from the watchdog's own questions and their times on the
// clock of the thread that asks them: hung once at least two questions in a row went unanswered
// and they span HANG_MS from the start of the first to the end of the last. An answer ends the run.
// Only failed questions count, never the time since the last answer: a window that was busy for
// seconds (the poll did not run, so nothing was asked) or a machine that slept proves nothing about
// the core, and one question that straddles such a pause cannot decide alone.
class HangWatch {
 public:
  // A new connection, or answers from before a pause that tell nothing any more.
  void reset() { _failed = 0; }
  void answered() { _failed = 0; }
  // A question asked at `asked_ms` that ended unanswered at `ended_ms` (a monotonic clock in ms).
  void unanswered(std::int64_t asked_ms, std::int64_t ended_ms) {
    if (_failed++ == 0) _first_asked = asked_ms;
    _last_ended = ended_ms;
  }
  bool hung() const { return _failed >= 2 && silent_ms() >= HANG_MS; }
  // How long the unanswered questions have waited, first asked to last ended; 0 without any.
  std::int64_t silent_ms() const { return _failed == 0 ? 0 : _last_ended - _first_asked; }

 private:
  int _failed = 0;
  std::int64_t _first_asked = 0;
  std::int64_t _last_ended = 0;
};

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
