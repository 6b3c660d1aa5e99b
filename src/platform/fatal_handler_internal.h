#pragma once
// Shared between the common crash-hook code and each platform's half of it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/fatal_handler.h"
#include "platform/system_proxy.h"

namespace orvane::detail {

// Stores the callback and installs the std::terminate hook.
void install_terminate_hook(FatalCallback callback);

// Builds the report once the proxy is off (it may allocate).
using ReportBuilder = std::string (*)(const void* context);

// The fault path (see fatal_handler.h). Returns when the caller should go on to the platform's
// default handling; never returns on a thread that faults while another one is on the path.
void on_fault(ReportBuilder report, const void* context) noexcept;

// Platform halves --------------------------------------------------------------------------------

// Install time: opens the registry key / builds the spawn arguments, starts the watchdog thread.
void prepare_fault_path();
// Starts the watchdog's count-down: the process ends a few seconds later whatever else happens.
// Allocation-free and lock-free.
void arm_fatal_watchdog() noexcept;
// The prepared switch-off; false when nothing was prepared. Allocation-free and lock-free.
bool prepared_proxy_off() noexcept;
// Called whenever the proxy is taken (`kept` is the record; `file` empty when none is written) or
// the record removed (null), so that the fault path can recognise our proxy and write the user's
// setting back without reading the file: Windows prepares the values (the fault path writes them
// instead of switching off); on Linux the switch-off process reads the file itself and nothing is
// to be done. Not on the fault path; may allocate.
void prepare_kept_setting(const KeptProxy* kept, const std::filesystem::path& file);
// A non-zero number for the calling thread. Allocation-free.
std::uintptr_t thread_token() noexcept;
// Blocks the calling thread for good (until the process ends).
[[noreturn]] void park_thread() noexcept;

}  // namespace orvane::detail
