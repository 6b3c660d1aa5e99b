#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/quit_signals.h"

namespace orvane {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_quit_signal(int sig) {
  const int saved = errno;
  if (g_requests.fetch_add(1) > 0) {
    // Asked again while the quit sequence runs: end now.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  const char byte = 'q';
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int watch_quit_signals() {
  if (g_pipe[0] >= 0) return g_pipe[0];
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return -1;
  }
  struct sigaction action {};
  action.sa_handler = &on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) sigaction(sig, &action, nullptr);
  return g_pipe[0];
}

bool take_quit_request() {
  if (g_pipe[0] < 0) return false;
  bool any = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return any;
}

}  // namespace orvane
