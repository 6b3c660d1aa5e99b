#pragma once
// Shared between the common crash-hook code and each platform's half of it.
#include <string>

#include "platform/fatal_handler.h"

namespace orvane::detail {

// Stores the callback and installs the std::terminate hook (any thread).
void install_terminate_hook(FatalCallback callback);

// Hands the report to the callback, once per process, with the watchdog armed first.
void report_fatal_once(const std::string& report);

// Platform half: ends the process after a few seconds whatever the callback does, so a handler
// stuck on a lock held by the failed thread never keeps the process (and the proxy) alive.
void arm_fatal_watchdog();

}  // namespace orvane::detail
