#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "platform/fatal_handler.h"
#include "platform/fatal_handler_internal.h"

namespace orvane {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_signal(int sig) {
  // Last chance: not everything here is async-signal-safe, but the process is ending anyway and
  // leaving the system proxy on would cut the user's network.
  try {
    const char* name = sigabbrev_np(sig);
    detail::report_fatal_once(stack_trace(1) + "Fatal signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")");
  } catch (...) {
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

namespace detail {
// SIGALRM's default action ends the process.
void arm_fatal_watchdog() {
  signal(SIGALRM, SIG_DFL);
  alarm(5);
}
}  // namespace detail

void install_fatal_handler(FatalCallback callback) {
  detail::install_terminate_hook(callback);
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  for (int sig : FATAL_SIGNALS) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

std::string stack_trace(int skip_frames) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out = "Traceback (most recent call first):\n";
  char** symbols = backtrace_symbols(frames, n);
  for (int i = skip_frames + 1; i < n; ++i) {
    out += "  ";
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace orvane
