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
// to the front, so the last one found comes first. The first candidate that exists wins. Next
// comes `<name>` in the data folder's `core` (where the core manager installs when the program's
// folder cannot be written), then, where the core is not a ".exe" (Linux: distributions package
// it), a `sing-box` on PATH.
// When none exists (as a file), the first candidate is returned (starting it then fails because
// the file is missing).
std::filesystem::path core_exe_path(const std::filesystem::path& res = {});

// The core file the program runs (what core_exe_path finds), or an empty path when there is none.
// The about page shows it.
std::filesystem::path core_file_in_use(const std::filesystem::path& res = {});

// The folder the core is looked for in first: `core` under `res` (empty: resource_dir()).
std::filesystem::path core_folder(const std::filesystem::path& res = {});

// The data folder's `core` (not created).
std::filesystem::path data_core_folder();

// What every way of connecting says when there is no core: "找不到 sing-box 核心：请把 sing-box
// 放到 {folder}", with this system's file name of the core.
std::string core_missing_message(const std::filesystem::path& res = {});
// Whether `text` is that message (for any folder).
bool is_core_missing_message(const std::string& text);

}  // namespace orvane
