#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "platform/fatal_handler.h"

namespace orvane {
namespace {

std::atomic<FatalCallback> g_callback{nullptr};
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;
std::terminate_handler g_previous_terminate = nullptr;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The callback may block (a lock held by the thread that failed): the process is then ended by
// SIGALRM's default action after FATAL_WATCHDOG_SECONDS, so it never hangs on its way out and the
// guard can do its work.
constexpr unsigned FATAL_WATCHDOG_SECONDS = 5;

void report_once(const std::string& report) {
  if (g_reported.test_and_set()) return;
  signal(SIGALRM, SIG_DFL);
  alarm(FATAL_WATCHDOG_SECONDS);
  if (FatalCallback cb = g_callback.load()) cb(report);
}

[[noreturn]] void on_terminate() {
  try {
    report_once(stack_trace(1) + describe_current_exception());
  } catch (...) {
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_signal(int sig) {
  // Last chance: not everything here is async-signal-safe, but the process is ending anyway and
  // leaving the system proxy on would cut the user's network.
  try {
    const char* name = sigabbrev_np(sig);
    report_once(stack_trace(1) + "Fatal signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")");
  } catch (...) {
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void install_fatal_handler(FatalCallback callback) {
  g_callback.store(callback);
  g_previous_terminate = std::set_terminate(on_terminate);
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
