#pragma once
// Child processes the program owns: the main core, the temporary cores and one-shot tools.
//
// A child is started hidden (no console window on Windows), with its standard output and error
// captured (merged into one stream or kept apart) and no other inherited handles. Unless asked
// otherwise it dies with us, however we end, a forced kill included:
//  * Windows: it is created suspended, assigned to a kill-on-close job object, then resumed, so it
//    never runs outside the job; the job's last handle closes with our process.
//  * Linux: it is forked from one long-lived spawner thread and asks for SIGKILL when its parent
//    ends (PR_SET_PDEATHSIG fires when the forking *thread* ends, so that thread lives as long as
//    the process); a child whose parent is already gone before that ends itself.
//
// Threading: every member of ChildProcess may be called from any thread at once, except that one
// thread at a time reads a given output stream (`read_line`, `read_all`). `emergency_kill` is
// async-signal-safe: no allocation, no lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace orvane {

enum class ChildOutput {
  merged,    // standard error joins standard output: one stream, read with read_line(stdout)
  separate,  // two streams
  discard,   // both go to the null device
};

struct ChildOptions {
  ChildOptions() = default;
  ChildOptions(std::vector<std::string> program_and_args,  // NOLINT: implicit, for brace lists
               ChildOutput how = ChildOutput::merged)
      : args(std::move(program_and_args)), output(how) {}

  std::vector<std::string> args;  // args[0] is the program (a path, UTF-8)
  ChildOutput output = ChildOutput::merged;
  // Added to (or replacing) variables of our own environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string working_dir;      // empty: ours
  bool die_with_parent = true;  // see above
};

// Opaque handle for emergency_kill: on Linux the child's pidfd (a process id only where the kernel
// has no pidfds), so a kill after the child was reaped cannot reach a process that reuses its id;
// the process HANDLE on Windows; 0: none. Valid while the ChildProcess lives.
using NativeChild = std::intptr_t;

struct CapturedRun;

class ChildProcess {
 public:
  enum class Stream { out, err };

  // Starts the child. Fails with a message when the program cannot be started (missing file,
  // no permission, out of resources); the message names the program.
  static Result<std::unique_ptr<ChildProcess>> start(const ChildOptions& options);

  // Kills the child if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ProcessId pid() const { return _pid; }

  // The next line of the stream without its line end (CR LF or LF); false when the stream has
  // ended (the child closed it or exited) or reading failed. Blocks.
  bool read_line(std::string& line, Stream stream = Stream::out);
  // Everything that is left on the stream, until it ends. Blocks.
  std::string read_all(Stream stream = Stream::out);

  // The exit code once the child has ended, else nothing. Never blocks. A child ended by a signal
  // reports 128 + the signal number (Linux); by TerminateProcess, the code given there (Windows).
  std::optional<int> poll();
  bool running() { return !poll().has_value(); }

  // Forced termination (SIGKILL / TerminateProcess). True when the request was delivered or the
  // child had already ended.
  bool terminate();

  // Waits up to `timeout_ms` (negative: for ever) for the child to end; its exit code, or nothing
  // on time-out.
  std::optional<int> wait(int timeout_ms);

  NativeChild native() const { return _native; }

  // Forced termination through a value taken from native() earlier; async-signal-safe.
  static void emergency_kill(NativeChild child) noexcept;

  struct Impl;
  Impl& _impl_ref() { return *_impl; }

 private:
  ChildProcess() = default;
  ProcessId _pid = 0;
  NativeChild _native = 0;
  std::unique_ptr<Impl> _impl;
  std::mutex _mutex;              // guards the exit state below
  std::optional<int> _exit_code;  // set once the child was reaped
};

struct CapturedRun {
  int exit_code = -1;
  bool timed_out = false;  // the child was killed after `timeout_ms`
  std::string out;         // standard output (both streams when merged)
  std::string err;         // standard error
};

// Runs a one-shot command (hidden, dies with us), captures both outputs separately, waits at most
// `timeout_ms` and kills it when that passes (timed_out then, with what it printed so far). Fails
// only when it cannot be started.
Result<CapturedRun> run_captured(const std::vector<std::string>& args, int timeout_ms,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

// The file name of a program on this system: `base` with ".exe" on Windows, as it is elsewhere.
std::string executable_file_name(const std::string& base);

// Ends, by force, every process of the current user whose executable is named `exe_name`
// ("sing-box.exe" / "sing-box") and one of whose arguments is exactly `config_path`. Never this
// process. On Windows this is the system's own PowerShell, started by its full path (a bare name
// would be looked up in the program's folder and the current directory first); the path reaches it
// through an environment variable, never as command text. Returns how many were ended; every
// failure is ignored.
int kill_stale_cores(const std::string& exe_name, const std::string& config_path);

namespace detail {
// The environment variable that carries the configuration path to the command below.
inline constexpr char STALE_CONFIG_VAR[] = "OV_CORE_CONFIG";
// The PowerShell command of kill_stale_cores: processes named `exe_name` (letters, digits, '.',
// '-' and '_' only; anything else gives an empty command) owned by the current user's account,
// whose command line has the path of STALE_CONFIG_VAR as one whole argument (quoted, or between
// blanks / at the end), are stopped; each one's id is printed on a line of its own.
std::string stale_core_command(const std::string& exe_name);
// Windows: the full path of the system's PowerShell under the system folder; empty elsewhere or
// when the system folder is unknown.
std::string system_powershell_path();
}  // namespace detail

// Windows job objects as the core supervisor lays them out (nothing on other systems): a
// kill-on-close job, or 0; and the assignment of a running process to it.
std::intptr_t _create_kill_on_close_job();
bool _assign_process_to_job(std::intptr_t job, ProcessId pid);

}  // namespace orvane
