#pragma once
// The guard process's work: wait for the client to end, then release the system proxy (the user's
// kept setting back, or off; a proxy that is not ours stays).
// Lives in the platform layer (no Qt) so that the guard needs nothing but the Win32/POSIX API.
#include "platform/process.h"

namespace orvane {

// The command line of the guard mode: GUARD_SWITCH, then the id of the process to watch, then
// (optionally) the absolute path of the client's kept proxy setting. With GUARD_OFF (no process
// id) instead, the guard releases the proxy once and ends at once; the last-chance handler runs
// the program itself so on Linux (see fatal_handler.h).
inline constexpr char GUARD_SWITCH[] = "--guard";
inline constexpr char GUARD_OFF[] = "off";

// Waits until `target_pid` has ended, pauses 400 ms, then releases the system proxy
// (switch_system_proxy_off) three times 200 ms apart. A process that is already gone (or cannot be
// opened) gets two immediate resets. Never throws; every failure of the proxy calls is ignored.
void run_guard(ProcessId target_pid);

// The whole guard mode for the arguments after "--guard": the kept setting's file first (used
// only when it is an absolute path; null or anything else: nothing kept), then run_guard on the
// parsed id, releasing only a proxy that client switched on (set_kept_proxy_owner), or one reset
// when the id is not a number. Returns the exit code, which is always 0.
int guard_main(const char* pid_argument, const char* kept_file = nullptr);

}  // namespace orvane
