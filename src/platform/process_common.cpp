#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "platform/process.h"

#include "common/text.h"

namespace orvane {

std::optional<ProcessId> parse_process_id(std::string_view text) {
  const auto value = parse_int(text);
  // INT64_MIN has no positive counterpart; no process id is near it anyway.
  if (!value || *value == INT64_MIN) return std::nullopt;
  return *value;
}

namespace detail {

std::string stale_core_command(const std::string& exe_name) {
  if (exe_name.empty()) return {};
  for (char c : exe_name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!plain) return {};
  }
  // The path is one whole argument: quoted, or after a blank and followed by a blank or the end.
  // The owner is compared by account SID, so another user's core with the same path stays.
  return std::string("$ErrorActionPreference = 'SilentlyContinue'; ") + "$cfg = $env:" + STALE_CONFIG_VAR +
         "; "
         "$me = [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value; "
         "if ($cfg -and $me) { "
         "Get-CimInstance Win32_Process -Filter \"Name='" +
         exe_name +
         "'\" | Where-Object { "
         "$c = $_.CommandLine; "
         "$_.ProcessId -ne $PID -and $c -and "
         "($c.Contains(' \"' + $cfg + '\"') -or $c.Contains(' ' + $cfg + ' ') -or $c.EndsWith(' ' + $cfg)) -and "
         "(Invoke-CimMethod -InputObject $_ -MethodName GetOwnerSid).Sid -eq $me "
         "} | ForEach-Object { Stop-Process -Id $_.ProcessId -Force; $_.ProcessId } }";
}

}  // namespace detail

void sleep_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace orvane
