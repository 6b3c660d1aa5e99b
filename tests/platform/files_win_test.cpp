// Windows parts of the file-system layer, run under wine (or on Windows): the replacing move
// against other programs' open handles, locked files, names in another letter case.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "files_test_support.h"
#include "platform/files.h"
#include "platform/win_strings.h"
#include "support/test_support.h"

namespace orvane {
namespace test {
void set_env_utf8(const char* name, const std::string& value) {
  SetEnvironmentVariableW(win::widen(name).c_str(), value.empty() ? nullptr : win::widen(value).c_str());
}
}  // namespace test

namespace {

namespace fs = std::filesystem;

std::string read_handle(HANDLE h) {
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  char buf[256];
  DWORD got = 0;
  if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) return "<read failed>";
  return std::string(buf, got);
}

class OpenFile {
 public:
  OpenFile(const fs::path& p, DWORD share)
      : h(CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE h;
};

// Another program holding the profile open makes MoveFileExW fail: the save reports it, the target
// keeps its bytes and no temporary file is left. Once the handle is gone the same save goes through.
TEST(FilesWin, ReplaceWhileAnotherProgramHoldsTheTarget) {
  test::TempDir tmp("replace");
  const fs::path target = tmp.path() / L"配置.json";
  test::write_bytes(target, "old");
  for (const DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    OpenFile holder(target, share);
    ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
    const Status replaced = replace_file(target, "lost");
    EXPECT_FALSE(replaced.ok());
    EXPECT_NE(replaced.error().find("WinError"), std::string::npos) << replaced.error();
    EXPECT_NE(replaced.error().find("\\"), std::string::npos) << "native separators: " << replaced.error();
    EXPECT_EQ(read_handle(holder.h), "old");
  }
  EXPECT_EQ(test::content(target), "old");
  EXPECT_FALSE(fs::exists(tmp.path() / L"配置.json.tmp"));
  const Status replaced = replace_file(target, "new");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(test::content(target), "new");
}

// A file another program holds without sharing is unreadable, not missing.
TEST(FilesWin, LockedFileIsUnreadableNotMissing) {
  test::TempDir tmp("locked");
  const fs::path file = tmp.path() / L"profiles.json";
  test::write_bytes(file, R"({"selected":"mine"})");
  {
    OpenFile locker(file, 0);
    ASSERT_NE(locker.h, INVALID_HANDLE_VALUE);
    const Result<std::optional<std::string>> read = read_file(file);
    EXPECT_FALSE(read.ok());
    EXPECT_NE(read.error().find("WinError 32"), std::string::npos) << read.error();
  }
  EXPECT_EQ(test::content(file), R"({"selected":"mine"})");
}

TEST(FilesWin, SameFileWhateverTheSpelling) {
  test::TempDir tmp("case");
  test::write_bytes(tmp.path() / L"Today.LOG", "x");
  EXPECT_TRUE(same_file(tmp.path() / L"today.log", tmp.path() / L"Today.LOG"));
  fs::path forward = tmp.path() / L"Today.LOG";
  EXPECT_TRUE(same_file(fs::path(forward.generic_wstring()), forward));
  EXPECT_FALSE(same_file(tmp.path() / L"other.log", forward));
}

TEST(FilesWin, BaseFolderFallsBackToTheHomeFolder) {
  test::TempDir tmp("home");
  wchar_t saved_appdata[32768] = {}, saved_profile[32768] = {};
  const bool had_appdata = GetEnvironmentVariableW(L"APPDATA", saved_appdata, 32768) > 0;
  const bool had_profile = GetEnvironmentVariableW(L"USERPROFILE", saved_profile, 32768) > 0;
  test::set_env_utf8("USERPROFILE", tmp.str());
  test::set_env_utf8("APPDATA", "");
  EXPECT_EQ(config_base_dir(), tmp.path());
  test::set_env_utf8("APPDATA", tmp.str() + "\\Roaming");
  EXPECT_EQ(config_base_dir(), tmp.path() / L"Roaming");
  SetEnvironmentVariableW(L"APPDATA", had_appdata ? saved_appdata : nullptr);
  SetEnvironmentVariableW(L"USERPROFILE", had_profile ? saved_profile : nullptr);
}

}  // namespace
}  // namespace orvane
