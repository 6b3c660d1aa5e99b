#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fatal_handler.h"
#include "platform/fatal_handler_internal.h"
#include "platform/system_proxy.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

constexpr DWORD WATCHDOG_MS = 5000;

LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
// Opened at install time, kept for the life of the process: the fault path writes ProxyEnable
// through it without opening anything.
HKEY g_proxy_key = nullptr;
HANDLE g_watchdog_event = nullptr;

// The kept setting as the fault path writes it back: built when the kept file is written, never
// changed or freed afterwards (a fault path may be reading an older one while a newer one comes).
struct KeptValues {
  const wchar_t* names[3] = {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
  std::wstring texts[3];
  bool has[3] = {};
  bool has_enable = false;
  DWORD enable = 0;
  bool has_user = false;  // a user's setting was kept (else: switch off)
  std::wstring ours;      // the server we wrote: the proxy is ours only while it is exactly this
  std::wstring file;      // empty: nothing on disk
};
std::atomic<const KeptValues*> g_kept{nullptr};

std::vector<std::unique_ptr<KeptValues>>& all_kept() {
  static auto* list = new std::vector<std::unique_ptr<KeptValues>>;  // never destroyed (see above)
  return *list;
}

// True when the proxy in effect is ours (enabled and exactly the server we wrote), read without
// allocating. A server text too long for the buffer is not ours.
bool proxy_is_ours_now(const KeptValues& kept) noexcept {
  DWORD type = 0;
  DWORD enable = 0;
  DWORD size = sizeof enable;
  if (RegQueryValueExW(g_proxy_key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || enable == 0)
    return false;
  wchar_t wide[512];
  size = sizeof wide - sizeof(wchar_t);
  if (RegQueryValueExW(g_proxy_key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  std::wstring_view server(wide, size / sizeof(wchar_t));
  while (!server.empty() && server.back() == L'\0') server.remove_suffix(1);
  return !kept.ours.empty() && server == kept.ours;
}

LONG write_text(const wchar_t* name, const std::wstring& text) noexcept {
  return RegSetValueExW(g_proxy_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

DWORD WINAPI watchdog_main(void* ready) {
  // Running (past the start-up work of a new thread, which may allocate): tell the installer.
  SetEvent(static_cast<HANDLE>(ready));
  WaitForSingleObject(g_watchdog_event, INFINITE);
  Sleep(WATCHDOG_MS);
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

struct SignalReport {
  int sig;
};

std::string abort_report(const void* context) {
  const int sig = static_cast<const SignalReport*>(context)->sig;
  std::string report = stack_trace(3);
  // std::terminate on a thread without our terminate handler (MSVC) ends here through abort; the
  // exception is still in flight on this thread.
  if (std::current_exception()) report += describe_current_exception() + "\n";
  return report + "Fatal signal " + std::to_string(sig) + " (SIGABRT)";
}

void on_abort_signal(int sig) {
  const SignalReport context{sig};
  detail::on_fault(&abort_report, &context);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string seh_report(const void* context) {
  const auto* info = static_cast<const EXCEPTION_POINTERS*>(context);
  char head[128];
  const auto* rec = info ? info->ExceptionRecord : nullptr;
  std::snprintf(head, sizeof head, "Unhandled exception 0x%08lX at %p",
                rec ? static_cast<unsigned long>(rec->ExceptionCode) : 0ul, rec ? rec->ExceptionAddress : nullptr);
  return stack_trace(3) + head;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  detail::on_fault(&seh_report, info);
  return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace detail {

void prepare_fault_path() {
  const std::wstring path = win::widen(INTERNET_SETTINGS);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &g_proxy_key) != ERROR_SUCCESS)
    g_proxy_key = nullptr;
  g_watchdog_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_watchdog_event && ready) {
    if (HANDLE t = CreateThread(nullptr, 64 * 1024, watchdog_main, ready, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)) {
      // A fault that comes early must find it running, not still starting. (Should it not start
      // in time, `ready` stays open for it.)
      if (WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0) CloseHandle(ready);
      CloseHandle(t);
    } else {
      CloseHandle(ready);
    }
  } else if (ready) {
    CloseHandle(ready);
  }
}

void arm_fatal_watchdog() noexcept {
  if (g_watchdog_event && SetEvent(g_watchdog_event)) return;
  // No watchdog thread: nothing of ours can bound the rest, so end now rather than hang.
  TerminateProcess(GetCurrentProcess(), 3);
}

void prepare_kept_setting(const KeptProxy* kept, const std::filesystem::path& file) {
  if (!kept) {
    g_kept.store(nullptr);
    return;
  }
  auto values = std::make_unique<KeptValues>();
  for (int i = 0; i < 3; ++i)
    if (const std::string* text = kept->user.find(win::narrow(values->names[i]))) {
      values->texts[i] = win::widen(*text);
      values->has[i] = true;
    }
  if (const std::string* enable = kept->user.find("ProxyEnable")) {
    values->has_enable = true;
    values->enable = *enable == "0" ? 0 : 1;
  }
  values->has_user = !kept->user.values.empty();
  values->ours = win::widen(kept->ours);
  values->file = file.wstring();
  static std::mutex* lock = new std::mutex;
  std::lock_guard guard(*lock);
  all_kept().push_back(std::move(values));
  g_kept.store(all_kept().back().get());
}

bool prepared_proxy_off() noexcept {
  if (!g_proxy_key) return false;
  // A proxy that is not ours (the user's own, none at all, or nothing on record) is left as it is.
  const KeptValues* kept = g_kept.load();
  if (!kept || !proxy_is_ours_now(*kept)) return true;
  if (!kept->has_user) {
    const DWORD off = 0;
    return RegSetValueExW(g_proxy_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off) ==
           ERROR_SUCCESS;
  }
  // The user's setting back, the flag last (as write_proxy_setting does).
  LONG rc = ERROR_SUCCESS;
  for (int i = 0; i < 3 && rc == ERROR_SUCCESS; ++i) {
    if (kept->has[i])
      rc = write_text(kept->names[i], kept->texts[i]);
    else if (i < 2 && RegDeleteValueW(g_proxy_key, kept->names[i]) == ERROR_ACCESS_DENIED)
      rc = ERROR_ACCESS_DENIED;
  }
  const DWORD flag = rc == ERROR_SUCCESS && kept->has_enable ? kept->enable : 0;
  if (RegSetValueExW(g_proxy_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof flag) !=
      ERROR_SUCCESS)
    return false;
  if (rc == ERROR_SUCCESS && !kept->file.empty()) DeleteFileW(kept->file.c_str());
  return true;
}

std::uintptr_t thread_token() noexcept { return static_cast<std::uintptr_t>(GetCurrentThreadId()) + 1; }

void park_thread() noexcept {
  for (;;) Sleep(INFINITE);
}

}  // namespace detail

void install_fatal_handler(FatalCallback callback) {
  detail::install_terminate_hook(callback);
  g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  // Process-wide in the C runtime (unlike MSVC's per-thread terminate handler): every thread's
  // std::terminate that falls back to abort comes here.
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
