#pragma once
// Processes: our own id and path, a detached start that outlives us, and a wait for another
// process to end. Threading: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

using ProcessId = std::int64_t;

ProcessId current_process_id();

// Full path of the running executable (UTF-8), or "" when it cannot be found.
std::string executable_path();

// The program's arguments as UTF-8 (on Windows taken from the wide command line, since argv is in
// the ANSI code page there).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Parses a decimal process id: optional blanks around it, an optional sign, digits only.
// Anything else, or a value out of range for a process id, gives nothing.
std::optional<ProcessId> parse_process_id(std::string_view text);

// Starts argv[0] with the arguments in `argv` (UTF-8), working directory `working_dir`, standard
// streams on the null device and no other inherited handles, detached from us so that it survives
// our end: on Windows DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, then
// once more without the breakaway flag; on Linux in a new session, reparented away from us.
// Keeps no handle and never waits for it. True when a process was created.
bool spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir);

enum class WaitOutcome {
  exited,      // the process was there and has ended
  no_process,  // there is no such process, or it cannot be opened
  failed,      // the wait itself failed
};

// Blocks until the process ends. Never spins: on Windows WaitForSingleObject in 1 s slices, on Linux
// a pidfd (or, on old kernels, a slow poll).
WaitOutcome wait_for_process_exit(ProcessId pid);

// Ends a process at once (TerminateProcess / SIGKILL). True when the request was delivered.
bool kill_process(ProcessId pid);

// Whether a process with this id runs now (one that cannot be opened for lack of rights counts as
// running).
bool process_running(ProcessId pid);

void sleep_ms(int milliseconds);

}  // namespace orvane
