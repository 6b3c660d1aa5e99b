#pragma once
// The last-chance hook for errors nothing else handled: std::terminate (an uncaught exception
// included), fatal signals on POSIX, unhandled SEH exceptions and abort on Windows, on any thread.
//
// What happens on such a fault, in this order:
//   1. the watchdog is armed: whatever follows, the process ends 5 s later;
//   2. the system proxy is released (a proxy of ours gets the user's kept setting back, or is
//      switched off; any other is left alone) by a path prepared at install time that neither
//      allocates nor takes a lock (the heap may be what failed): on Windows registry reads and
//      writes on a key opened at install time, with the kept values prepared when the kept file
//      was written; on Linux, where GSettings allocates, a posix_spawn of
//      "<this executable> --guard off <kept file>" (guard mode with an argument that is no process
//      id: one release, then exit) with argv, attributes and file actions built at install time
//      (so set_kept_proxy_file comes first), and a bounded wait for it;
//   3. the emergency actions run (add_emergency_action);
//   4. the report is built and handed to the callback (which may allocate, log and lock);
//   5. a pending WM_SETTINGCHANGE broadcast gets a short while to finish;
//   6. the platform's default handling runs (the previous terminate handler, the default signal
//      action, the next SEH handler).
// A second thread that faults meanwhile waits for the first (the watchdog bounds the wait); a fault
// inside the fault path on the same thread goes straight to the default handling.
//
// Every thread is covered. POSIX and mingw (libstdc++): std::set_terminate is process-wide. MSVC,
// whose terminate handler is per thread: a thread without our handler that terminates calls the
// default one, abort, which raises SIGABRT, whose handler is process-wide in the UCRT; an uncaught
// exception that leaves a thread function reaches the process-wide unhandled-exception filter.
//
// Threading: install once, early, from the main thread. add_emergency_action and
// emergency_proxy_off: any thread.
#include <string>

namespace orvane {

// Called at most once per process with the full report (the trail of calls, then the error's type
// and message), after the system proxy is off and the emergency actions have run.
using FatalCallback = void (*)(const std::string& report);

void install_fatal_handler(FatalCallback callback);

// An action for the fault path, run right after the system proxy is off and before the report is
// built: it must not allocate, lock or throw (e.g. end a child process by a handle kept for it).
using EmergencyAction = void (*)() noexcept;

// Adds an action to a fixed-size lock-free table (8 slots). True when it is in the table (adding
// one that is there already changes nothing); false for a null action or a full table.
bool add_emergency_action(EmergencyAction action);
// Takes an action out again (e.g. when its object goes away). Any thread.
void remove_emergency_action(EmergencyAction action);

// Switches the system proxy off by the prepared path of step 2 above: allocation-free and
// lock-free once install_fatal_handler has run; before that it falls back to
// switch_system_proxy_off (which allocates). Returns at once when the fault path has switched the
// proxy off already (an emergency action that calls it costs nothing then). Never throws.
void emergency_proxy_off() noexcept;

// True once the fault path has released the system proxy (step 2 above).
bool proxy_released_on_fault() noexcept;

// The current thread's call trail, one frame per line, innermost first. Best effort.
std::string stack_trace(int skip_frames = 0);

// Builds the report of the exception currently being handled (inside terminate or a catch block).
std::string describe_current_exception();

}  // namespace orvane
