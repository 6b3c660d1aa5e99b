#include "platform/guard.h"

#include "platform/system_proxy.h"

namespace orvane {
namespace {

void proxy_off_ignoring_failure() noexcept {
  try {
    (void)set_system_proxy(false, 0);
  } catch (...) {
  }
}

}  // namespace

void run_guard(ProcessId target_pid) {
  const WaitOutcome outcome = wait_for_process_exit(target_pid);
  if (outcome == WaitOutcome::no_process) {
    proxy_off_ignoring_failure();
    proxy_off_ignoring_failure();
    return;
  }
  // Exited, or the wait itself failed: either way the proxy must not stay on.
  sleep_ms(400);
  for (int i = 0; i < 3; ++i) {
    proxy_off_ignoring_failure();
    sleep_ms(200);
  }
}

int guard_main(const char* pid_argument) {
  try {
    const auto pid = parse_process_id(pid_argument ? pid_argument : "");
    if (!pid) {
      proxy_off_ignoring_failure();
      return 0;
    }
    run_guard(*pid);
  } catch (...) {
    proxy_off_ignoring_failure();
  }
  return 0;
}

}  // namespace orvane
