#pragma once
// Starting the program with the user's session.
//
// Windows: the value AUTOSTART_NAME (type REG_SZ) under HKEY_CURRENT_USER\RUN_KEY, whose data is
// the executable's full path enclosed in double quotes.
// Linux: the XDG autostart entry AUTOSTART_FILE in $XDG_CONFIG_HOME/autostart (~/.config when the
// variable is unset or not absolute), whose Exec key holds the path quoted by the desktop-entry
// rules (desktop_exec_arg), the same quoting as the application-menu entry.
//
// Threading: any thread; no state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvane {

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* AUTOSTART_NAME = "Orvane代理";
inline constexpr const char* AUTOSTART_FILE = "orvane-proxy.desktop";

// Whether the entry exists. An error when the place cannot be read.
Result<bool> autostart_enabled();

// On: writes the entry for `exe`, replacing an older one. Off: removes it; a missing entry is no
// error. The error names what failed.
Status set_autostart(bool on, const std::filesystem::path& exe);

// The command the entry starts (Windows: the value's data; Linux: the Exec key as written), or
// nothing when there is no entry.
std::optional<std::string> autostart_command();

// Linux: the autostart entry's full path.
std::filesystem::path autostart_entry_path();

// One argument of a desktop entry's Exec key, quoted so that it reads back unchanged: inside
// double quotes '"', '`', '$' and '\' take a backslash, '%' is doubled, and then the escapes of a
// string value apply (a backslash doubled; tab, line feed and carriage return as \t, \n, \r).
std::string desktop_exec_arg(std::string_view arg);

}  // namespace orvane
