#include "platform/guard.h"

#include <chrono>
#include <filesystem>

#include "platform/files.h"
#include "platform/system_proxy.h"

namespace orvane {
namespace {

// How long the guard waits for its last broadcast before it ends (one slow window's time-out).
constexpr std::chrono::milliseconds GUARD_BROADCAST_WAIT{4500};

void guard_body(const char* pid_argument) noexcept {
  try {
    const auto pid = parse_process_id(pid_argument ? pid_argument : "");
    if (!pid) {
      switch_system_proxy_off();
      return;
    }
    // Only what that client switched on: a client started right after it has its own record.
    set_kept_proxy_owner(*pid);
    run_guard(*pid);
  } catch (...) {
    switch_system_proxy_off();
  }
}

}  // namespace

void run_guard(ProcessId target_pid) {
  const WaitOutcome outcome = wait_for_process_exit(target_pid);
  if (outcome == WaitOutcome::no_process) {
    switch_system_proxy_off();
    switch_system_proxy_off();
    return;
  }
  // Exited, or the wait itself failed: either way the proxy must not stay on.
  sleep_ms(400);
  for (int i = 0; i < 3; ++i) {
    switch_system_proxy_off();
    sleep_ms(200);
  }
}

int guard_main(const char* pid_argument, const char* kept_file) {
  try {
    if (kept_file && *kept_file) {
      const std::filesystem::path kept = path_from_utf8(kept_file);
      if (kept.is_absolute()) set_kept_proxy_file(kept);
    }
  } catch (...) {
  }
  guard_body(pid_argument);
  set_kept_proxy_owner(0);
  // The switch-offs' broadcasts run on a worker thread: let them out before the process ends.
  try {
    wait_for_proxy_notifications(GUARD_BROADCAST_WAIT);
  } catch (...) {
  }
  return 0;
}

}  // namespace orvane
