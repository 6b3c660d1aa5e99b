// The Run value, against the current user's registry hive (under wine here).
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/win_strings.h"

namespace orvane {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
  wchar_t buf[2048];
  DWORD size = sizeof buf, type = 0;
  const std::wstring name = win::widen(AUTOSTART_NAME);
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name.c_str(), RRF_RT_REG_SZ, &type, buf, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(AutostartWin, RunValueWrittenQuotedReplacedAndRemoved) {
  ASSERT_TRUE(set_autostart(false, {}));
  ASSERT_TRUE(autostart_enabled().ok());
  EXPECT_FALSE(*autostart_enabled());

  const std::wstring exe = L"C:\\Program Files\\Orvane 代理\\OrvaneProxy.exe";
  // Written twice in a row: the same value, no error.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(set_autostart(true, std::filesystem::path(exe))) << i;
  EXPECT_EQ(run_value(), L"\"" + exe + L"\"");
  EXPECT_TRUE(*autostart_enabled());
  EXPECT_EQ(autostart_command(), win::narrow(L"\"" + exe + L"\""));

  // A later path replaces the older value.
  const std::wstring moved = L"D:\\便携\\OrvaneProxy.exe";
  ASSERT_TRUE(set_autostart(true, std::filesystem::path(moved)));
  EXPECT_EQ(run_value(), L"\"" + moved + L"\"");

  // Off deletes it; off again is silent.
  ASSERT_TRUE(set_autostart(false, {}));
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_FALSE(*autostart_enabled());
  EXPECT_TRUE(set_autostart(false, {}));
}

TEST(AutostartWin, OtherRunValuesAreLeftAlone) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t data[] = L"\"C:\\other.exe\"";
  ASSERT_EQ(RegSetValueExW(key, L"Other", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data), ERROR_SUCCESS);
  ASSERT_TRUE(set_autostart(true, std::filesystem::path(L"C:\\a.exe")));
  ASSERT_TRUE(set_autostart(false, {}));
  wchar_t buf[256];
  DWORD size = sizeof buf;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"Other", RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buf), data);
  RegDeleteValueW(key, L"Other");
  RegCloseKey(key);
}

}  // namespace
}  // namespace orvane
