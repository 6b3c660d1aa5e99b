// Child processes on Linux: fork from one long-lived spawner thread (so that PR_SET_PDEATHSIG ties
// the child to the whole process, not to the thread that asked), pipes for the output, a pidfd to
// wait on.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/child_process.h"
#include "platform/child_process_lines.h"

extern char** environ;

namespace orvane {

struct ChildProcess::Impl {
  int out_fd = -1;
  int err_fd = -1;
  int pidfd = -1;
  std::string out_buf;
  std::string err_buf;
  bool out_eof = false;
  bool err_eof = false;
  ~Impl() {
    for (int fd : {out_fd, err_fd, pidfd})
      if (fd >= 0) close(fd);
  }
};

namespace {

// native() of a child with a pidfd: the descriptor, negative (-1 for descriptor 0, …), so that 0
// stays "none" and a positive value stays a bare process id (no pidfd on old kernels).
NativeChild native_of_pidfd(int fd) { return -static_cast<NativeChild>(fd) - 1; }
int pidfd_of_native(NativeChild native) { return static_cast<int>(-native - 1); }

// SIGKILL through a pidfd; async-signal-safe.
int pidfd_kill(int pidfd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Runs jobs on one thread that lives as long as the process. Never destroyed (a detached thread
// must not outlive the objects it waits on), so it is kept behind a pointer that is never freed.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // NOLINT: lives for the whole process
    return *spawner;
  }
  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(_mutex);
      _jobs.push_back([&] {
        job();
        done.set_value();
      });
    }
    _wake.notify_one();
    finished.wait();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(_mutex);
          _wake.wait(lock, [this] { return !_jobs.empty(); });
          job = std::move(_jobs.front());
          _jobs.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _jobs;
};

// Closes every descriptor from 3 up except `keep`. Async-signal-safe.
void close_others(int keep) {
#ifdef SYS_close_range
  if (keep >= 3) {
    if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    if (syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
  } else if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
    return;
  }
#endif
  struct rlimit rl {};
  long max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 65536;
  if (max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd)
    if (fd != keep) close(fd);
}

// The program as execve needs it: a name without a slash is looked up on PATH.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == key;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool read_more(int fd, std::string& buf, bool& eof) {
  if (eof || fd < 0) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof = true;
    return false;
  }
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildOptions& options) {
  if (options.args.empty()) return fail("没有要启动的程序");
  const std::string program = find_program(options.args.front());
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_strings = merged_environment(options.env);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], report[0], report[1], null_fd})
      if (fd >= 0) close(fd);
  };
  if (null_fd < 0 || pipe2(report, O_CLOEXEC) != 0 ||
      (options.output != ChildOutput::discard && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.output == ChildOutput::separate && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return fail("无法启动 " + options.args.front() + "：" + strerror(e));
  }
  const int child_out = options.output == ChildOutput::discard ? null_fd : out_pipe[1];
  const int child_err = options.output == ChildOutput::separate ? err_pipe[1] : child_out;
  const bool die_with_parent = options.die_with_parent;
  const pid_t parent = getpid();

  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::instance().run([&] {
    pid = fork();
    if (pid == 0) {
      if (die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the parent ended before the request was made
      }
      signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(null_fd, 0);
      dup2(child_out, 1);
      dup2(child_err, 2);
      int err = 0;
      if (dir && chdir(dir) != 0) err = errno;
      if (err == 0) {
        close_others(report[1]);
        execve(program.c_str(), argv.data(), envp.data());
        err = errno;
      }
      while (write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
      }
      _exit(127);
    }
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) {
    close_all();
    return fail("无法启动 " + options.args.front() + "：" + strerror(fork_errno));
  }
  close(report[1]);
  report[1] = -1;
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return fail("无法启动 " + options.args.front() + "：" + strerror(exec_errno));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->_pid = pid;
  child->_impl = std::make_unique<Impl>();
  child->_impl->out_fd = out_pipe[0];
  child->_impl->err_fd = err_pipe[0];
  child->_impl->out_eof = out_pipe[0] < 0;
  child->_impl->err_eof = err_pipe[0] < 0;
  out_pipe[0] = err_pipe[0] = -1;
  child->_impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A pidfd names this process and no other, also once it has been reaped and its id reused.
  child->_native = child->_impl->pidfd >= 0 ? native_of_pidfd(child->_impl->pidfd) : pid;
  close_all();
  return child;
}

ChildProcess::~ChildProcess() {
  terminate();
  wait(-1);
}

bool ChildProcess::read_line(std::string& line, Stream stream) {
  const bool out = stream == Stream::out;
  std::string& buf = out ? _impl->out_buf : _impl->err_buf;
  bool& eof = out ? _impl->out_eof : _impl->err_eof;
  const int fd = out ? _impl->out_fd : _impl->err_fd;
  return detail::take_line(buf, line, [&] { return read_more(fd, buf, eof); });
}

std::string ChildProcess::read_all(Stream stream) {
  const bool out = stream == Stream::out;
  std::string& buf = out ? _impl->out_buf : _impl->err_buf;
  bool& eof = out ? _impl->out_eof : _impl->err_eof;
  while (read_more(out ? _impl->out_fd : _impl->err_fd, buf, eof)) {
  }
  return std::exchange(buf, {});
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(_mutex);
  if (_exit_code) return _exit_code;
  int status = 0;
  pid_t r;
  while ((r = waitpid(static_cast<pid_t>(_pid), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == static_cast<pid_t>(_pid)) {
    _exit_code = exit_code_of(status);
    _native = 0;
  } else if (r < 0) {
    _exit_code = -1;  // not our child any more (reaped elsewhere)
    _native = 0;
  }
  return _exit_code;
}

bool ChildProcess::terminate() {
  std::lock_guard lock(_mutex);
  if (_exit_code) return true;  // reaped: its id may belong to another process by now
  if (_impl->pidfd >= 0) return pidfd_kill(_impl->pidfd) == 0 || errno == ESRCH;
  return kill(static_cast<pid_t>(_pid), SIGKILL) == 0 || errno == ESRCH;
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (auto code = poll()) return code;
    int left = -1;
    if (timeout_ms >= 0) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (rest <= 0) return std::nullopt;
      left = static_cast<int>(rest);
    }
    if (_impl->pidfd >= 0) {
      pollfd p{_impl->pidfd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
    }
  }
}

void ChildProcess::emergency_kill(NativeChild child) noexcept {
  if (child < 0)
    (void)pidfd_kill(pidfd_of_native(child));
  else if (child > 0)
    kill(static_cast<pid_t>(child), SIGKILL);
}

Result<CapturedRun> run_captured(const std::vector<std::string>& args, int timeout_ms,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
  ChildOptions options;
  options.args = args;
  options.output = ChildOutput::separate;
  options.env = env;
  auto started = ChildProcess::start(options);
  if (!started) return fail(started.error());
  ChildProcess& child = **started;
  ChildProcess::Impl& impl = child._impl_ref();
  CapturedRun run;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!impl.out_eof || !impl.err_eof) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (rest <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{impl.out_eof ? -1 : impl.out_fd, POLLIN, 0}, {impl.err_eof ? -1 : impl.err_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(rest));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) read_more(impl.out_fd, impl.out_buf, impl.out_eof);
    if (fds[1].revents) read_more(impl.err_fd, impl.err_buf, impl.err_eof);
  }
  if (run.timed_out) {
    child.terminate();
  } else if (!child.wait(static_cast<int>(std::max<long long>(
                 0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count())))) {
    run.timed_out = true;  // closed its output but kept running
    child.terminate();
  }
  run.exit_code = child.wait(-1).value_or(-1);
  run.out = std::move(impl.out_buf);
  run.err = std::move(impl.err_buf);
  return run;
}

namespace {

// The whole of a small /proc file, or "" when it cannot be read. Plain reads: a process that ends
// while its file is read gives a read error (ESRCH), which a stream would turn into an exception.
std::string read_proc_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  close(fd);
  return text;
}

}  // namespace

int kill_stale_cores(const std::string& exe_name, const std::string& config_path) {
  int ended = 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return 0;
  const pid_t self = getpid();
  const uid_t uid = getuid();
  while (dirent* entry = readdir(proc.get())) {
    try {
      const auto pid = parse_process_id(entry->d_name);
      if (!pid || *pid <= 0 || *pid == self) continue;
      const std::string base = std::string("/proc/") + entry->d_name;
      struct stat st {};
      if (stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;
      const std::string cmdline = read_proc_file(base + "/cmdline");
      std::vector<std::string> args;
      for (std::size_t start = 0; start < cmdline.size();) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
      }
      if (args.empty()) continue;
      const std::string& program = args.front();
      const std::string name = program.substr(program.find_last_of('/') + 1);
      if (name != exe_name) continue;
      bool ours = false;
      for (std::size_t i = 1; i < args.size(); ++i) ours = ours || args[i] == config_path;
      if (ours && kill(static_cast<pid_t>(*pid), SIGKILL) == 0) ++ended;
    } catch (...) {  // one process that cannot be looked at does not end the search
    }
  }
  return ended;
}

std::string executable_file_name(const std::string& base) { return base; }

namespace detail {
std::string system_powershell_path() { return {}; }
}  // namespace detail

std::intptr_t _create_kill_on_close_job() { return 0; }
bool _assign_process_to_job(std::intptr_t, ProcessId) { return false; }

}  // namespace orvane
