// POSIX parts of the file-system layer: private modes from creation on, and files that exist but
// cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "files_test_support.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace orvane {
namespace test {
void set_env_utf8(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
}  // namespace test

namespace {

namespace fs = std::filesystem;

constexpr fs::perms PRIVATE_DIR = fs::perms::owner_all;
constexpr fs::perms PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;

fs::perms mode(const fs::path& p) { return fs::status(p).permissions(); }

void put(const fs::path& file, const std::string& bytes, fs::perms perms) {
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
  fs::permissions(file, perms);
}

// With a umask of 0 every bit the creating call asks for is granted: what is private here was
// private from the first moment, not narrowed afterwards.
class PrivateModes : public ::testing::Test {
 protected:
  void SetUp() override { old_umask = ::umask(0); }
  void TearDown() override { ::umask(old_umask); }
  mode_t old_umask = 0;
  test::TempDir tmp{"modes"};
};

TEST_F(PrivateModes, FoldersAndFilesWeCreate) {
  const fs::path nested = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_private_dir(nested).ok());
  for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", nested}) EXPECT_EQ(mode(p), PRIVATE_DIR) << p;

  // An existing folder is narrowed; the folders above it are not ours to change.
  const fs::path open_parent = tmp.path() / "open";
  fs::create_directories(open_parent / "data");
  fs::permissions(open_parent, fs::perms(0755));
  fs::permissions(open_parent / "data", fs::perms(0755));
  ASSERT_TRUE(make_private_dir(open_parent / "data").ok());
  EXPECT_EQ(mode(open_parent / "data"), PRIVATE_DIR);
  EXPECT_EQ(mode(open_parent), fs::perms(0755));

  ASSERT_TRUE(replace_file(nested / "profiles.json", "{}").ok());
  EXPECT_EQ(mode(nested / "profiles.json"), PRIVATE_FILE);
  // A temporary file left readable by an older version is narrowed before anything goes in.
  put(nested / "profiles.json.tmp", "old", fs::perms(0666));
  ASSERT_TRUE(replace_file(nested / "profiles.json", "{\"n\":1}").ok());
  EXPECT_EQ(mode(nested / "profiles.json"), PRIVATE_FILE);

  ASSERT_TRUE(append_file(nested / "ov-2026-01-01.log", "line\r\n").ok());
  EXPECT_EQ(mode(nested / "ov-2026-01-01.log"), PRIVATE_FILE);

  const fs::path former = tmp.path() / "former";
  fs::create_directories(former);
  put(former / "profiles.json", "{}", fs::perms(0644));
  copy_missing_files(former, tmp.path() / "a");
  EXPECT_EQ(mode(tmp.path() / "a" / "profiles.json"), PRIVATE_FILE);
}

TEST(FilesPosix, UnreadableIsNotMissing) {
  test::TempDir tmp("unreadable");
  struct Case {
    const char* what;
    fs::path path;
  };
  fs::create_symlink(tmp.path() / "gone" / "profiles.json", tmp.path() / "dangling");
  fs::create_symlink("/proc/self/mem", tmp.path() / "read error");  // opens, then fails to read
  std::vector<Case> cases = {
      {"a link that leads nowhere", tmp.path() / "dangling"},
      {"a read error", tmp.path() / "read error"},
  };
  if (::geteuid() != 0) {  // root reads whatever the mode says
    put(tmp.path() / "forbidden", "{}", fs::perms::none);
    cases.push_back({"no permission", tmp.path() / "forbidden"});
  }
  for (const Case& c : cases) {
    const Result<std::optional<std::string>> read = read_file(c.path);
    EXPECT_FALSE(read.ok()) << c.what;
    EXPECT_NE(read.error().find(test::path_utf8(c.path)), std::string::npos) << read.error();
  }
  EXPECT_TRUE(same_file(tmp.path() / "read error", "/proc/self/mem"));  // links are followed
}

}  // namespace
}  // namespace orvane
