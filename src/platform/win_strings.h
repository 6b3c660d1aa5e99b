#pragma once
// UTF-8 <-> UTF-16 for the Win32 wide-character API. Windows builds only.
#include <string>
#include <string_view>

namespace orvane::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace orvane::win
