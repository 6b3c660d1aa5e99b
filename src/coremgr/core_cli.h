#pragma once
// The core manager on the command line, for scripts and support, without the window:
//   OrvaneProxy --install-core      installs the newest suitable core (progress lines, exit 0 on
//                                   success, 1 on failure with the reason on standard error);
//   OrvaneProxy --core-version      prints the version and file of the core in use (exit 1: none).
// `--ca-file PEM` beside either trusts the certificates of that file instead of the system's (a
// private mirror with its own authority, and the tests' local server).
//
// Threading: the main thread, before any window exists.
#include <string>
#include <vector>

namespace orvane::coremgr {

// Whether `args` (argv in UTF-8) asks for the command line instead of the window.
bool is_core_command(const std::vector<std::string>& args);
// Runs it; the process's exit code.
int core_command_main(const std::vector<std::string>& args);

}  // namespace orvane::coremgr
