#include "platform/script_launch.h"

#include <windows.h>

#include "platform/win_strings.h"

namespace orvane {

const char* host_platform() { return "windows"; }

std::optional<std::string> to_ansi_code_page(std::string_view text) {
  const std::wstring wide = win::widen(text);
  if (wide.empty()) return std::string();
  const UINT cp = GetACP();
  BOOL lossy = FALSE;
  // WC_NO_BEST_FIT_CHARS: a character without an exact form must not turn into a look-alike.
  const DWORD flags = cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL* used_default = cp == CP_UTF8 ? nullptr : &lossy;
  const int n =
      WideCharToMultiByte(cp, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, used_default);
  if (n <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, used_default);
  if (lossy) return std::nullopt;
  return out;
}

bool start_update_script(const std::string& script, const std::string& working_dir, std::string* error) {
  std::wstring cmd = L"cmd /c ";
  win::append_quoted(cmd, win::widen(script));
  const std::wstring dir = win::widen(working_dir);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  static_assert(CREATE_NEW_CONSOLE == 0x00000010 && STARTF_USESHOWWINDOW == 0x00000001 && SW_HIDE == 0);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    if (error) *error = win::error_text(GetLastError());
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace orvane
