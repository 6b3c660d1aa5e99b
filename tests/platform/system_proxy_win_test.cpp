// The registry backend, run under wine (or on Windows) against the current user's hive.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "platform/guard.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "support/test_support.h"

namespace orvane {
namespace {

constexpr const wchar_t* KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh prefix may lack the key; the program itself never creates it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static std::optional<DWORD> dword(const wchar_t* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_DWORD, &type, &value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  static std::optional<std::wstring> text(const wchar_t* name) {
    wchar_t buf[1024];
    DWORD size = sizeof buf, type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_SZ, &type, buf, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buf);
  }
  static void put_text(const wchar_t* name, const std::wstring& v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, KEY, name, REG_SZ, v.c_str(), static_cast<DWORD>((v.size() + 1) * 2));
  }
  static void remove(const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, KEY, name); }
};

TEST_F(Registry, OnWritesTheThreeValuesOffOnlyTheFlag) {
  ASSERT_TRUE(set_system_proxy(true, 2080));
  EXPECT_EQ(dword(L"ProxyEnable"), 1u);
  EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:2080");
  EXPECT_EQ(text(L"ProxyOverride"),
            L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>");
  EXPECT_EQ(read_system_proxy(), std::make_pair(1, std::string("127.0.0.1:2080")));

  ASSERT_TRUE(set_system_proxy(false, 0));
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
  EXPECT_EQ(text(L"ProxyServer"), L"127.0.0.1:2080");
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
  for (int i = 0; i < 500 && !pid; ++i, sleep_ms(20)) {
    std::ifstream in(pidfile);
    std::stringstream ss;
    ss << in.rdbuf();
    pid = parse_process_id(ss.str());
  }
  ASSERT_TRUE(pid);
  ASSERT_TRUE(set_system_proxy(true, 7890));
  auto guard = std::async(std::launch::async, [&] { run_guard(*pid); });
  EXPECT_EQ(guard.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  EXPECT_EQ(dword(L"ProxyEnable"), 1u);
  ASSERT_TRUE(kill_process(*pid));
  ASSERT_EQ(guard.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
}

TEST_F(Registry, GuardOnMissingProcessSwitchesOffAtOnce) {
  ASSERT_TRUE(set_system_proxy(true, 7890));
  EXPECT_EQ(guard_main("4000000000"), 0);
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
  ASSERT_TRUE(set_system_proxy(true, 7890));
  EXPECT_EQ(guard_main("abc"), 0);
  EXPECT_EQ(dword(L"ProxyEnable"), 0u);
}

}  // namespace
}  // namespace orvane
