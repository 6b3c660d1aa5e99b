// POSIX processes (Linux): detached start by double fork into a new session, wait by pidfd.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace orvane {
namespace {

// Closes every descriptor from `first` up, except `keep`. Async-signal-safe (used after fork).
void close_from(int first, int keep) {
#ifdef SYS_close_range
  if (keep >= first) {
    if (keep > first && syscall(SYS_close_range, first, keep - 1, 0) != 0) goto fallback;
    if (syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) goto fallback;
  } else if (syscall(SYS_close_range, first, ~0U, 0) != 0) {
    goto fallback;
  }
  return;
fallback :
#endif
{
  struct rlimit rl {};
  long max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 65536;
  if (max_fd > 65536) max_fd = 65536;
  for (int fd = first; fd < max_fd; ++fd)
    if (fd != keep) close(fd);
}
}

bool is_zombie(ProcessId pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

bool alive(ProcessId pid) { return (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) && !is_zombie(pid); }

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

ProcessId current_process_id() { return static_cast<ProcessId>(getpid()); }

std::string executable_path() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir) {
  if (argv.empty()) return false;
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* dir = working_dir.empty() ? nullptr : working_dir.c_str();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;

  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        (void)!write(report[1], &err, sizeof err);
      }
      _exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    if (dir && chdir(dir) != 0) {
      err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    }
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
    }
    close_from(3, report[1]);
    execv(args[0], args.data());
    err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  do {
    got = read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // The pipe closes without a word when exec succeeded.
  return got == 0;
}

bool kill_process(ProcessId pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool process_running(ProcessId pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

WaitOutcome wait_for_process_exit(ProcessId pid) {
  if (pid <= 0 || pid > INT_MAX) return WaitOutcome::no_process;
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    if (is_zombie(pid)) {
      close(fd);
      return WaitOutcome::exited;
    }
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int rc = poll(&p, 1, 1000);
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        close(fd);
        return WaitOutcome::failed;
      }
    }
    close(fd);
    return WaitOutcome::exited;
  }
  if (errno == ESRCH) return WaitOutcome::no_process;
#endif
  // Kernels without pidfd: a slow poll of the process table.
  if (!alive(pid)) return WaitOutcome::no_process;
  while (alive(pid)) sleep_ms(250);
  return WaitOutcome::exited;
}

}  // namespace orvane
