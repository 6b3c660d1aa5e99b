// Windows processes: detached start, wait by handle.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <vector>

#include "platform/process.h"
#include "platform/win_handle.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

using win::Handle;

bool create_detached(std::wstring cmd, const std::wstring& dir, DWORD flags) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul_in{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr)};
  Handle nul_out{
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr)};
  const bool have_nul = nul_in.valid() && nul_out.valid();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  std::vector<char> attr_storage;
  HANDLE inherit[2] = {nul_in.get(), nul_out.get()};
  bool use_list = false;
  if (have_nul) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul_in.get();
    si.StartupInfo.hStdOutput = nul_out.get();
    si.StartupInfo.hStdError = nul_out.get();
    // Only the two null-device handles are inherited, nothing else the process holds.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (size && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                    nullptr)) {
        si.lpAttributeList = list;
        use_list = true;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }
  PROCESS_INFORMATION pi{};
  // Without a handle list, inheriting would hand over every inheritable handle: then inherit none.
  const BOOL inherit_handles = use_list ? TRUE : FALSE;
  if (!use_list) si.StartupInfo.dwFlags = 0;
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, inherit_handles,
                                 flags | (use_list ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                 dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  if (use_list) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!wide) {
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

ProcessId current_process_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir) {
  if (argv.empty()) return false;
  std::wstring cmd;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) cmd += L' ';
    win::append_quoted(cmd, win::widen(argv[i]));
  }
  const std::wstring dir = win::widen(working_dir);
  constexpr DWORD with_breakaway = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  constexpr DWORD without_breakaway = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  static_assert(with_breakaway == 0x01000208 && without_breakaway == 0x00000208);
  return create_detached(cmd, dir, with_breakaway) || create_detached(cmd, dir, without_breakaway);
}

bool kill_process(ProcessId pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  const BOOL ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok != FALSE;
}

bool process_running(ProcessId pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

WaitOutcome wait_for_process_exit(ProcessId pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return WaitOutcome::no_process;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return WaitOutcome::no_process;
  DWORD rc;
  do {
    rc = WaitForSingleObject(h, 1000);
  } while (rc == WAIT_TIMEOUT);
  CloseHandle(h);
  return rc == WAIT_OBJECT_0 ? WaitOutcome::exited : WaitOutcome::failed;
}

}  // namespace orvane
