#pragma once
// Where the program finds its resources and the sing-box core. Any thread.
#include <filesystem>

namespace orvane {

// The program's resource directory: the executable's own folder (the current folder when the
// executable's path cannot be found).
std::filesystem::path resource_dir();

// "sing-box.exe" on Windows, "sing-box" elsewhere.
const char* core_exe_name();

// The core executable under `res` (empty: resource_dir()). Candidates are `core/<name>`, then
// `<name>`; every file of that name (ignoring case) found walking the folder `core` top-down goes
// to the front, so the last one found comes first. The first candidate that exists wins; when none
// exists (as a file), the first candidate is returned (starting it then fails because the file is missing).
std::filesystem::path core_exe_path(const std::filesystem::path& res = {});

}  // namespace orvane
