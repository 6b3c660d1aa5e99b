#include <windows.h>

#include <atomic>
#include <csignal>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/fatal_handler.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

std::atomic<FatalCallback> g_callback{nullptr};
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;
std::terminate_handler g_previous_terminate = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

void report_once(const std::string& report) {
  if (g_reported.test_and_set()) return;
  if (FatalCallback cb = g_callback.load()) cb(report);
}

[[noreturn]] void on_terminate() {
  try {
    report_once(stack_trace(1) + describe_current_exception());
  } catch (...) {
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_abort_signal(int sig) {
  try {
    report_once(stack_trace(1) + "Fatal signal " + std::to_string(sig) + " (SIGABRT)");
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
    report_once(stack_trace(1) + head);
  } catch (...) {
  }
  return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_fatal_handler(FatalCallback callback) {
  g_callback.store(callback);
  g_previous_terminate = std::set_terminate(on_terminate);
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
