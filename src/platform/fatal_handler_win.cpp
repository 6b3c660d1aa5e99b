#include <windows.h>

#include <atomic>
#include <csignal>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/fatal_handler.h"
#include "platform/fatal_handler_internal.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

DWORD WINAPI fatal_watchdog(void*) {
  Sleep(5000);
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

void on_abort_signal(int sig) {
  try {
    detail::report_fatal_once(stack_trace(1) + "Fatal signal " + std::to_string(sig) + " (SIGABRT)");
  } catch (...) {
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  try {
    char head[128];
    const auto* rec = info ? info->ExceptionRecord : nullptr;
    std::snprintf(head, sizeof head, "Unhandled exception 0x%08lX at %p",
                  rec ? static_cast<unsigned long>(rec->ExceptionCode) : 0ul, rec ? rec->ExceptionAddress : nullptr);
    detail::report_fatal_once(stack_trace(1) + head);
  } catch (...) {
  }
  return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace detail {
void arm_fatal_watchdog() {
  if (HANDLE t = CreateThread(nullptr, 0, fatal_watchdog, nullptr, 0, nullptr)) CloseHandle(t);
}
}  // namespace detail

void install_fatal_handler(FatalCallback callback) {
  detail::install_terminate_hook(callback);
  g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  signal(SIGABRT, on_abort_signal);
}

std::string stack_trace(int skip_frames) {
  void* frames[62];
  const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip_frames + 1), 62, frames, nullptr);
  std::string out = "Traceback (most recent call first):\n";
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module))
      GetModuleFileNameW(module, name, MAX_PATH);
    std::wstring_view path(name);
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) path.remove_prefix(slash + 1);
    char offset[48];
    std::snprintf(offset, sizeof offset, "+0x%llx",
                  static_cast<unsigned long long>(static_cast<char*>(frames[i]) - reinterpret_cast<char*>(module)));
    out += "  " + win::narrow(path) + offset + "\n";
  }
  return out;
}

}  // namespace orvane
