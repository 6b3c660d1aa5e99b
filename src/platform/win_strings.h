#pragma once
// UTF-8 <-> UTF-16 for the Win32 wide-character API, Win32 error texts and command-line quoting. Windows builds only.
#include <string>
#include <string_view>

namespace orvane::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "[WinError N] <the system's message>" for a Win32 error code.
std::string error_text(unsigned long code);

// Appends `arg` to a command line, quoted so that CommandLineToArgvW (and the C runtime) give it back
// unchanged.
void append_quoted(std::wstring& cmd, std::wstring_view arg);

}  // namespace orvane::win
