#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/fatal_handler.h"
#include "platform/fatal_handler_internal.h"
#include "platform/guard.h"

extern char** environ;

namespace orvane {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int WATCHDOG_SECONDS = 5;
// How long the fault path waits for the switch-off process before it goes on without it.
constexpr int PROXY_OFF_WAIT_MS = 3000;

// Everything the fault path needs, built at install time.
struct Prepared {
  char exe[PATH_MAX] = {};
  char guard_switch[sizeof GUARD_SWITCH] = {};
  char guard_off[sizeof GUARD_OFF] = {};
  char kept[PATH_MAX] = {};  // the kept setting's file, for the switch-off process to write back
  char* argv[5] = {};
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool ready = false;
  int watchdog_pipe[2] = {-1, -1};
  bool watchdog_running = false;
};
Prepared g_prep;

void sleep_ms_raw(long ms) noexcept {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The watchdog: waits for the fault path to arm it, then gives it WATCHDOG_SECONDS and ends the
// process. Started at install time, so arming it is one write to a pipe.
void* watchdog_main(void* ready_fd) {
  // Running (and done with whatever a thread allocates as it starts): tell the installer.
  const int ready = static_cast<int>(reinterpret_cast<std::intptr_t>(ready_fd));
  (void)!write(ready, "1", 1);
  close(ready);
  char byte = 0;
  while (read(g_prep.watchdog_pipe[0], &byte, 1) < 0) {
  }
  sleep_ms_raw(WATCHDOG_SECONDS * 1000L);
  kill(getpid(), SIGKILL);
  _exit(3);
}

struct SignalReport {
  int sig;
};

std::string signal_report(const void* context) {
  const int sig = static_cast<const SignalReport*>(context)->sig;
  const char* name = sigabbrev_np(sig);
  std::string report = stack_trace(3);
  // An abort from std::terminate still has the exception in flight on this thread.
  if (sig == SIGABRT && std::current_exception()) report += describe_current_exception() + "\n";
  return report + "Fatal signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")";
}

void on_signal(int sig) {
  const SignalReport context{sig};
  detail::on_fault(&signal_report, &context);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

namespace detail {

void prepare_fault_path() {
  const ssize_t n = readlink("/proc/self/exe", g_prep.exe, sizeof g_prep.exe - 1);
  if (n > 0) {
    g_prep.exe[n] = '\0';
    std::memcpy(g_prep.guard_switch, GUARD_SWITCH, sizeof GUARD_SWITCH);
    std::memcpy(g_prep.guard_off, GUARD_OFF, sizeof GUARD_OFF);
    g_prep.argv[0] = g_prep.exe;
    g_prep.argv[1] = g_prep.guard_switch;
    g_prep.argv[2] = g_prep.guard_off;
    const std::string kept = kept_proxy_file().string();
    if (!kept.empty() && kept.size() < sizeof g_prep.kept) {
      std::memcpy(g_prep.kept, kept.c_str(), kept.size() + 1);
      g_prep.argv[3] = g_prep.kept;
    }
    // The child starts with no blocked signal, default dispositions and only 0-2 open.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    bool ok = posix_spawnattr_init(&g_prep.attr) == 0;
    ok = ok && posix_spawnattr_setsigmask(&g_prep.attr, &none) == 0;
    ok = ok && posix_spawnattr_setsigdefault(&g_prep.attr, &all) == 0;
    ok = ok && posix_spawnattr_setflags(&g_prep.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    ok = ok && posix_spawn_file_actions_init(&g_prep.actions) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&g_prep.actions, 3) == 0;
#endif
    g_prep.ready = ok;
  }
  int ready[2];
  if (pipe2(g_prep.watchdog_pipe, O_CLOEXEC) == 0 && pipe2(ready, O_CLOEXEC) == 0) {
    // The watchdog takes no signal, so none of them lands on it instead of the faulting thread.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const bool started =
        pthread_create(&thread, nullptr, watchdog_main, reinterpret_cast<void*>(std::intptr_t{ready[1]})) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started) {
      pthread_detach(thread);
      // Wait until it runs: a fault that comes early must find it ready, not still starting.
      char byte = 0;
      ssize_t got;
      while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      g_prep.watchdog_running = got == 1;
    } else {
      close(ready[1]);
    }
    close(ready[0]);
  }
  // backtrace() loads its unwinder on first use (an allocation): do that now, not on the fault.
  void* frame[2];
  (void)backtrace(frame, 2);
}

void arm_fatal_watchdog() noexcept {
  if (g_prep.watchdog_running) {
    const char byte = 1;
    if (write(g_prep.watchdog_pipe[1], &byte, 1) == 1) return;
  }
  // No watchdog thread: the alarm signal's default action ends the process.
  signal(SIGALRM, SIG_DFL);
  alarm(WATCHDOG_SECONDS);
}

bool prepared_proxy_off() noexcept {
  if (!g_prep.ready) return false;
  pid_t child = 0;
  if (posix_spawn(&child, g_prep.exe, &g_prep.actions, &g_prep.attr, g_prep.argv, environ) != 0) return false;
  for (long waited = 0; waited < PROXY_OFF_WAIT_MS; waited += 10) {
    int status = 0;
    const pid_t rc = waitpid(child, &status, WNOHANG);
    if (rc == child) return WIFEXITED(status) && WEXITSTATUS(status) != 127;
    if (rc < 0) return true;  // reaped elsewhere (SIGCHLD ignored): it ran
    sleep_ms_raw(10);
  }
  return true;  // still at it: it is a process of its own and finishes without us
}

void prepare_kept_setting(const KeptProxy*, const std::filesystem::path&) {}

std::uintptr_t thread_token() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

void park_thread() noexcept {
  for (;;) pause();
}

}  // namespace detail

void install_fatal_handler(FatalCallback callback) {
  detail::install_terminate_hook(callback);
  // The callback logs and switches off through GSettings on this stack: room for both.
  static char alt_stack[256 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  for (int sig : FATAL_SIGNALS) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // No SA_RESETHAND: a second thread that faults meanwhile must wait for the first, not end the
    // process. A fault inside the handler finds its signal blocked, and the kernel ends the process.
    sa.sa_flags = SA_ONSTACK;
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
