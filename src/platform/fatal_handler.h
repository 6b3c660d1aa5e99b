#pragma once
// The last-chance hook for errors nothing else handled: std::terminate on any thread (an uncaught
// exception included), fatal signals on POSIX and unhandled SEH exceptions on Windows.
#include <string>

namespace orvane {

// Called at most once per process with the full report (the trail of calls, then the error's type
// and message). After it returns, the platform's default handling runs (the previous terminate
// handler, the default signal action, or the next SEH handler). A callback that does not return
// within 5 s (say, it waits for a lock the failed thread holds) is cut short: the process ends.
using FatalCallback = void (*)(const std::string& report);

void install_fatal_handler(FatalCallback callback);

// The current thread's call trail, one frame per line, innermost first. Best effort.
std::string stack_trace(int skip_frames = 0);

// Builds the report of the exception currently being handled (inside terminate or a catch block).
std::string describe_current_exception();

}  // namespace orvane
