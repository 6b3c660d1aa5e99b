#pragma once
// Starting the update script and writing it in the encoding the system's shell reads.
// Threading: any thread; no state. Standard C++ only.
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The platform this build runs on, as the update manifest names it: "windows" or "linux".
const char* host_platform();

// `text` (UTF-8) in the system's ANSI code page, strictly: nothing when a character has no exact
// form there. On Windows the code page is the system's own (GetACP); elsewhere it is code page 936,
// the one the Windows script switches to, so the script can be written and checked anywhere.
std::optional<std::string> to_ansi_code_page(std::string_view text);

// Starts the update script `script` (UTF-8 path) detached from us, in `working_dir`, with no
// inherited handles, and returns at once without keeping a handle to it.
//  * Windows: `cmd /c "<script>"` with CREATE_NEW_CONSOLE and the console window hidden
//    (STARTF_USESHOWWINDOW, SW_HIDE).
//  * Linux: `/bin/sh <script>` in a new session, reparented away from us.
// On failure `error` (when given) receives the reason.
bool start_update_script(const std::string& script, const std::string& working_dir, std::string* error = nullptr);

}  // namespace orvane
