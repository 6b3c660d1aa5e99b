// Resume on Windows: WM_POWERBROADCAST (PBT_APMRESUMEAUTOMATIC) to a hidden top-level window of a
// thread of its own (a message-only window gets no broadcasts).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/power_events.h"

namespace orvane {

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"OrvaneProxyPowerWatch";

// The windows of the live watches, for deliver_resume_for_tests.
std::mutex g_power_windows_mutex;
std::vector<HWND> g_power_windows;

class BroadcastResumeWatch : public ResumeWatch {
 public:
  explicit BroadcastResumeWatch(std::function<void()> on_resume) : _on_resume(std::move(on_resume)) {
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    _thread = std::thread([this, created] { run(created); });
    if (created) {
      WaitForSingleObject(created, 5000);
      CloseHandle(created);
    }
  }
  ~BroadcastResumeWatch() override {
    if (HWND window = _window.load()) {
      std::lock_guard lock(g_power_windows_mutex);
      g_power_windows.erase(std::remove(g_power_windows.begin(), g_power_windows.end(), window), g_power_windows.end());
    }
    if (const DWORD id = _thread_id.load()) PostThreadMessageW(id, WM_QUIT, 0, 0);
    if (_thread.joinable()) _thread.join();
  }
  bool ok() const { return _window.load() != nullptr; }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_POWERBROADCAST && wparam == PBT_APMRESUMEAUTOMATIC) {
      if (auto* self = reinterpret_cast<BroadcastResumeWatch*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        try {
          self->_on_resume();
        } catch (...) {
        }
      }
      return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void run(HANDLE created) {
    _thread_id.store(GetCurrentThreadId());
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists from now on
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &BroadcastResumeWatch::proc;
    wc.hInstance = instance;
    wc.lpszClassName = WINDOW_CLASS;
    RegisterClassW(&wc);  // fails harmlessly when registered by an earlier watch
    HWND window =
        CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    _window.store(window);
    if (window) {
      std::lock_guard lock(g_power_windows_mutex);
      g_power_windows.push_back(window);
    }
    if (created) SetEvent(created);
    if (!window) return;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(window);
  }

  std::function<void()> _on_resume;
  std::atomic<DWORD> _thread_id{0};
  std::atomic<HWND> _window{nullptr};
  std::thread _thread;
};

}  // namespace

std::unique_ptr<ResumeWatch> watch_resume(std::function<void()> on_resume, std::string* why) {
  auto watch = std::make_unique<BroadcastResumeWatch>(std::move(on_resume));
  if (!watch->ok()) {
    if (why) *why = "CreateWindowExW failed: " + std::to_string(GetLastError());
    return nullptr;
  }
  return watch;
}

int deliver_resume_for_tests() {
  std::lock_guard lock(g_power_windows_mutex);
  int reached = 0;
  for (HWND window : g_power_windows)
    if (PostMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0)) ++reached;
  return reached;
}

bool network_available() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return true;  // cannot tell: do not hold anything up
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
    if (a->FirstUnicastAddress) return true;
  }
  return false;
}

}  // namespace orvane
