// The registry backend, run under wine (or on Windows) against the current user's hive.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/guard.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "support/test_support.h"

namespace orvane {
namespace {

// Runs the proxy switch and the guard against the real per-user registry key, then checks the
// outcome with direct registry reads. A fixture makes sure the key exists, an import-table hook
// records or refuses value writes, and a hidden window notes when the settings broadcast arrives.
// The hook and the window are called back by Windows or by hooked code without an object, so their
// state is static and one instance of each may live at a time. The tests share the same registry
// values and do not restore them, so a test first puts in place the values it relies on.
constexpr const wchar_t* INTERNET_SETTINGS_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The type filter makes a value of another type fail like a missing one. Both give nullopt, so a
// comparison with 0u passes only when the value really exists and is zero.
std::optional<DWORD> reg_dword(const wchar_t* name) {
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS_KEY, name, RRF_RT_REG_DWORD, &type, &value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

std::optional<std::wstring> reg_text(const wchar_t* name) {
  wchar_t buf[1024];
  // The size is in bytes, not characters. A value that does not fit makes the call fail and reads
  // as nullopt, never as a shortened text.
  DWORD size = sizeof buf, type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS_KEY, name, RRF_RT_REG_SZ, &type, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh prefix may lack the key; the program itself never creates it.
    HKEY key = nullptr;
    // An existing key is opened with its values untouched. If this assertion fails, gtest skips
    // the test body.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, INTERNET_SETTINGS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::optional<DWORD> dword(const wchar_t* name) { return reg_dword(name); }
  static std::optional<std::wstring> text(const wchar_t* name) { return reg_text(name); }
  static void put_text(const wchar_t* name, const std::wstring& v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS_KEY, name, REG_SZ, v.c_str(),
                    static_cast<DWORD>((v.size() + 1) * 2));
  }
  // The result is ignored, so removing a value that is already absent is fine.
  static void remove(const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, INTERNET_SETTINGS_KEY, name); }
};

// Replaces, in this executable's import table, every slot that holds `original` with
// `replacement`. Gives the number of slots changed.
int patch_imports(void* original, void* replacement) {
  // A null name gives the base address of the executable itself, and the offsets in its headers
  // are relative to that base. Calls made from inside a DLL use that DLL's own table and stay
  // unpatched.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int patched = 0;
  // The descriptor list ends at an entry whose Name is zero. FirstThunk leads to the addresses the
  // loader has already resolved, again ended by a zero, so slots can be compared by address
  // without looking at function names.
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
    for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); slot->u1.Function; ++slot) {
      if (reinterpret_cast<void*>(slot->u1.Function) != original) continue;
      DWORD protection = 0;
      // The page may be read-only, so it is made writable for this one slot and then set back. The
      // second call also needs a valid pointer for the old protection, or it would fail and leave
      // the page writable.
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection);
      slot->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
      ++patched;
    }
  }
  return patched;
}

// Watches this process's registry value writes (RegSetValueExW through the import table): records
// the names in order and fails the write of one chosen value with ERROR_ACCESS_DENIED.
class RegistryWriteSpy {
 public:
  explicit RegistryWriteSpy(const wchar_t* failing = nullptr) {
    // The static state is filled before the table is patched, because a write can reach the hook
    // as soon as its slot changes and the hook then calls _original. The name is kept as a
    // pointer, so the text must outlive the spy; the tests pass literals.
    _failing = failing;
    _names.clear();
    _original = reinterpret_cast<Setter>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "RegSetValueExW")));
    _patched = patch_imports(reinterpret_cast<void*>(_original), reinterpret_cast<void*>(&spy));
  }
  // Undoes the patch by the same search in reverse: slots that hold the hook get the real function
  // back. The recorded names stay until the next spy clears them.
  ~RegistryWriteSpy() { patch_imports(reinterpret_cast<void*>(&spy), reinterpret_cast<void*>(_original)); }
  RegistryWriteSpy(const RegistryWriteSpy&) = delete;
  RegistryWriteSpy& operator=(const RegistryWriteSpy&) = delete;

  // False when no slot held the real function, for example while another spy is still in place.
  // Without this check an empty list of names could be mistaken for no writes.
  bool active() const { return _patched > 0; }
  const std::vector<std::wstring>& names() const { return _names; }

 private:
  using Setter = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
  static LONG WINAPI spy(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    // The name is recorded before the refusal, so an attempted write that fails is listed too. A
    // null name means the key's default value and is stored as empty text.
    _names.emplace_back(name ? name : L"");
    if (_failing && name && std::wcscmp(name, _failing) == 0) return ERROR_ACCESS_DENIED;
    return _original(key, name, reserved, type, data, size);
  }
  static inline Setter _original = nullptr;
  static inline const wchar_t* _failing = nullptr;
  static inline std::vector<std::wstring> _names;
  int _patched = 0;
};

// A hidden top-level window of the calling thread (the "UI thread" of the test) that records the
// "Internet Settings" broadcasts it receives and what the registry held when each arrived.
class BroadcastWindow {
 public:
  BroadcastWindow() {
    WNDCLASSW wc{};
    // The window has no parent, since broadcasts reach top-level windows only, and it belongs to
    // the thread that creates it. Messages sent from other threads are therefore delivered only
    // while that thread handles messages.
    wc.lpfnWndProc = &proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvaneBroadcastProbe";
    RegisterClassW(&wc);
    _hwnd = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                            wc.hInstance, nullptr);
  }
  ~BroadcastWindow() {
    // The window goes first, because a class cannot be unregistered while one of its windows
    // exists.
    if (_hwnd) DestroyWindow(_hwnd);
    UnregisterClassW(L"OrvaneBroadcastProbe", GetModuleHandleW(nullptr));
  }
  BroadcastWindow(const BroadcastWindow&) = delete;
  BroadcastWindow& operator=(const BroadcastWindow&) = delete;

  HWND hwnd() const { return _hwnd; }
  // The constructor does not reset these counters, so a test has to zero them before the call it
  // measures.
  static inline std::atomic<int> received{0};
  static inline std::atomic<bool> caller_busy{false};  // set while the test thread is in the call
  static inline std::atomic<int> received_while_busy{0};
  static inline std::optional<DWORD> enable_seen;
  static inline std::optional<std::wstring> server_seen;

  // Handles this thread's messages until a broadcast has arrived or the deadline passes.
  static bool pump_until_received(std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (received.load() == 0 && std::chrono::steady_clock::now() < until) {
      // Wakes on a message or after 100 ms, so the deadline is checked again even when nothing
      // arrives.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
      MSG msg;
      // A message sent from another thread is passed to the window procedure inside PeekMessageW
      // and is not returned in msg. The counter can therefore rise even when this loop body never
      // runs.
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    return received.load() > 0;
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The text pointer may be null in this message, so it is tested before the comparison. Changes
    // to other settings are ignored.
    if (msg == WM_SETTINGCHANGE && lp && std::wcscmp(reinterpret_cast<const wchar_t*>(lp), L"Internet Settings") == 0) {
      if (caller_busy.load()) ++received_while_busy;
      enable_seen = reg_dword(L"ProxyEnable");
      server_seen = reg_text(L"ProxyServer");
      // Counted last, so a count above zero means both registry snapshots are filled.
      ++received;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  HWND _hwnd = nullptr;
};

TEST_F(Registry, OnWritesServerAndBypassBeforeTheFlag) {
  ASSERT_TRUE(set_system_proxy(false, 0));
  {
    // The block ends the spy before the next one starts. A second spy made while the first lives
    // would find no slot with the real function and stay inactive.
    RegistryWriteSpy spy;
    ASSERT_TRUE(spy.active());
    ASSERT_TRUE(set_system_proxy(true, 2080));
    // The order matters: with the flag written last, a failure in either earlier write leaves the
    // proxy off.
    EXPECT_EQ(spy.names(), (std::vector<std::wstring>{L"ProxyServer", L"ProxyOverride", L"ProxyEnable"}));
  }
  {
    RegistryWriteSpy spy;
    ASSERT_TRUE(set_system_proxy(false, 0));
    EXPECT_EQ(spy.names(), std::vector<std::wstring>{L"ProxyEnable"});
  }
  // A failed write never leaves the proxy on with the previous server or bypass list.
  for (const wchar_t* failing : {L"ProxyServer", L"ProxyOverride", L"ProxyEnable"}) {
    put_text(L"ProxyServer", L"127.0.0.1:1111");
    // Switched off before the spy exists, otherwise the round that refuses ProxyEnable would
    // refuse this write as well. The old port 1111 differs from the new 3080, so a leftover server
    // would show.
    ASSERT_TRUE(set_system_proxy(false, 0));
    RegistryWriteSpy spy(failing);
    const Status s = set_system_proxy(true, 3080);
    EXPECT_FALSE(s.ok()) << failing;
    // The spy returns ERROR_ACCESS_DENIED, which is 5, and the message has to carry that code.
    EXPECT_NE(s.error().find("[WinError 5]"), std::string::npos) << s.error();
    EXPECT_EQ(dword(L"ProxyEnable"), 0u) << failing;
  }
  // With only the flag refused, the server and bypass list are already the new ones.
  EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:3080");
}

TEST_F(Registry, BroadcastNeverRunsOnTheCallersThread) {
  ASSERT_TRUE(set_system_proxy(false, 0));
  // Lets the notification of the switch-off finish before the window exists; a late one would
  // otherwise be counted as the broadcast under test.
  ASSERT_TRUE(wait_for_proxy_notifications(std::chrono::seconds(30)));
  BroadcastWindow window;
  ASSERT_NE(window.hwnd(), nullptr);
  BroadcastWindow::received = 0;
  BroadcastWindow::received_while_busy = 0;
  // Sent from the caller's thread, the broadcast would reach this thread's window inside the call;
  // sent from the worker, it waits until this thread handles its messages.
  BroadcastWindow::caller_busy = true;
  ASSERT_TRUE(set_system_proxy(true, 4080));
  BroadcastWindow::caller_busy = false;
  // Nothing between raising and clearing caller_busy handles messages here, so a non-zero count
  // means the window was called directly on this thread.
  EXPECT_EQ(BroadcastWindow::received_while_busy.load(), 0);
  ASSERT_TRUE(BroadcastWindow::pump_until_received(std::chrono::seconds(30)));
  // It comes after the writes.
  EXPECT_EQ(BroadcastWindow::enable_seen, 1u);
  EXPECT_EQ(BroadcastWindow::server_seen, L"127.0.0.1:4080");
  // Waits for the notification to finish while the window still exists; it is destroyed when the
  // test returns.
  EXPECT_TRUE(wait_for_proxy_notifications(std::chrono::seconds(30)));
}

TEST_F(Registry, OnWritesTheThreeValuesOffOnlyTheFlag) {
  ASSERT_TRUE(set_system_proxy(true, 2080));
  EXPECT_EQ(dword(L"ProxyEnable"), 1u);
  EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:2080");
  // The private 172 block is spelled out by prefix: 172.2* covers 172.20 to 172.29 in one entry,
  // and 172.16 to 172.19, 172.30 and 172.31 have their own.
  EXPECT_EQ(text(L"ProxyOverride"),
            L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>");
  EXPECT_EQ(read_system_proxy(), std::make_pair(1, std::string("127.0.0.1:2080")));

  ASSERT_TRUE(set_system_proxy(false, 0));
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
  EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:2080");
  // The server text is reported even with the flag at 0, so callers must look at the first member
  // to know whether the proxy is in use.
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, std::string("127.0.0.1:2080")));
}

TEST_F(Registry, OffLeavesACompanyProxyInPlace) {
  put_text(L"ProxyServer", L"proxy.corp.example:3128");
  put_text(L"ProxyOverride", L"*.corp.example");
  ASSERT_TRUE(set_system_proxy(false, 0));
  EXPECT_EQ(text(L"ProxyServer"), L"proxy.corp.example:3128");
  EXPECT_EQ(text(L"ProxyOverride"), L"*.corp.example");
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
}

TEST_F(Registry, ReadWithoutServerOrEnable) {
  ASSERT_TRUE(set_system_proxy(true, 1080));
  remove(L"ProxyServer");
  // A missing server reads as empty text while the flag is still reported as 1. Below, a missing
  // flag reads as 0 and not as an error.
  EXPECT_EQ(read_system_proxy(), std::make_pair(1, std::string()));
  remove(L"ProxyEnable");
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, std::string()));
}

TEST_F(Registry, BroadcastReturns) {
  const auto start = std::chrono::steady_clock::now();
  _notify_internet_settings_changed();
  // SMTO_ABORTIFHUNG with 4000 ms per window: a test desktop answers well within a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(Registry, GuardSwitchesOffWhenTheWatchedProcessEnds) {
  test::TempDir dir("guard");
  const auto pidfile = dir.path() / "pid";
  ASSERT_TRUE(spawn_detached({executable_path(), "--child-sleep", test::path_utf8(pidfile), "60000"}, dir.str()));
  std::optional<ProcessId> pid;
  // Polls for about 10 seconds (500 rounds of 20 ms), because the child may not have written its
  // id yet. Each round opens the file anew.
  for (int i = 0; i < 500 && !pid; ++i, sleep_ms(20)) {
    std::ifstream in(pidfile);
    std::stringstream ss;
    ss << in.rdbuf();
    pid = parse_process_id(ss.str());
  }
  ASSERT_TRUE(pid);
  ASSERT_TRUE(set_system_proxy(true, 7890));
  // The future of std::async waits in its destructor, so if a later assertion leaves the test
  // early, the return still blocks until run_guard ends. The lambda refers to pid, which is
  // declared earlier and so outlives the future.
  auto guard = std::async(std::launch::async, [&] { run_guard(*pid); });
  // A timeout is the wanted result: the guard must still be waiting, and the flag still on, while
  // the watched process lives.
  EXPECT_EQ(guard.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  EXPECT_EQ(dword(L"ProxyEnable"), 1u);
  ASSERT_TRUE(kill_process(*pid));
  ASSERT_EQ(guard.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
}

TEST_F(Registry, GuardOnMissingProcessSwitchesOffAtOnce) {
  ASSERT_TRUE(set_system_proxy(true, 7890));
  // 4000000000 fits an unsigned 32-bit id but is expected to name no running process, while "abc"
  // is no number at all. Both must end with the proxy off and exit code 0, so the proxy is
  // switched on again in between.
  EXPECT_EQ(guard_main("4000000000"), 0);
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
  ASSERT_TRUE(set_system_proxy(true, 7890));
  EXPECT_EQ(guard_main("abc"), 0);
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
}

}  // namespace
}  // namespace orvane
