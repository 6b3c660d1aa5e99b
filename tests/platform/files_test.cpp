// File-system work of the platform layer, on the real file system (a temporary folder whose name
// holds Chinese characters and a space). Runs natively and, cross-built, under wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files_test_support.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to let callers compare them with
// a literal list. Sub-folders are listed by name too, but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(test::path_utf8(entry.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Files, ReplaceFile) {
  test::TempDir tmp("replace");
  const fs::path target = tmp.path() / test::utf8_path("配置 profiles.json");
  // The NUL is added as a counted string because one inside the literal would end it early. With
  // the CRLF pairs it shows that bytes pass through without text translation or a cut at the first
  // NUL.
  const std::string first = std::string("{\r\n  \"名\": \"值\"\r\n}\r\n") + std::string(1, '\0') + "end";

  ASSERT_TRUE(replace_file(target, first).ok());  // a new file
  EXPECT_EQ(test::content(target), first);
  // The old content is longer, so writing over it without truncating would leave its tail behind
  // "short".
  ASSERT_TRUE(replace_file(target, "short").ok());  // over an existing, longer one
  EXPECT_EQ(test::content(target), "short");
  ASSERT_TRUE(replace_file(target, "", tmp.path() / "other.tmp").ok());  // an empty file, another temporary name
  EXPECT_EQ(test::content(target), "");
  // The whole folder is listed, which catches a leftover under the default temporary name as well
  // as under "other.tmp".
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"配置 profiles.json"});  // no temporary file left

  // Failures leave the target as it was and no temporary file behind.
  ASSERT_TRUE(replace_file(target, "kept").ok());
  const fs::path in_the_way = tmp.path() / "in the way.tmp";
  // A folder with something in it can neither be opened for writing nor cleared by a plain remove,
  // so the temporary file cannot be made and the target must stay untouched.
  fs::create_directories(in_the_way / "inner");
  Status failed = replace_file(target, "lost", in_the_way);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("in the way.tmp"), std::string::npos) << failed.error();
  EXPECT_EQ(test::content(target), "kept");

  const fs::path folder_target = tmp.path() / "a folder";
  // The target is a non-empty folder, which a file cannot replace. Here the default temporary
  // name, the target's name plus ".tmp", must be gone after the failure.
  fs::create_directories(folder_target / "inner");
  failed = replace_file(folder_target, "x");
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("a folder"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(tmp.path() / "a folder.tmp"));

  // The parent folder is not created on demand: the save fails and the error names the path.
  failed = replace_file(tmp.path() / "no such folder" / "f.json", "x");
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("no such folder"), std::string::npos) << failed.error();
}

TEST(Files, ReadFileTellsMissingFromUnreadable) {
  test::TempDir tmp("read");
  // Two layers of result: an error means the file could not be read, while success with an empty
  // optional means there is no such file.
  const Result<std::optional<std::string>> missing = read_file(tmp.path() / "missing.json");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  const Result<std::optional<std::string>> missing_folder = read_file(tmp.path() / "no folder" / "x.json");
  ASSERT_TRUE(missing_folder.ok()) << missing_folder.error();
  EXPECT_FALSE(missing_folder->has_value());

  test::write_bytes(tmp.path() / "empty", "");
  // content() gives "<missing>" for an absent file, so "" here proves that an empty file counts as
  // present.
  EXPECT_EQ(test::content(tmp.path() / "empty"), "");
  // 3 MiB plus 17 bytes is no multiple of a usual buffer size, so a reader working in blocks ends
  // on a partial one.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Marks every 4099th byte with a changing value (0, 83, 166, 249, 81, ...), so that a lost,
  // repeated or swapped block shows; a run of plain 'x' would hide it.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 251);
  test::write_bytes(tmp.path() / "big", big);
  EXPECT_EQ(test::content(tmp.path() / "big"), big);

  fs::create_directories(tmp.path() / "a folder" / "inner");
  const Result<std::optional<std::string>> folder = read_file(tmp.path() / "a folder");
  EXPECT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("a folder"), std::string::npos) << folder.error();
}

TEST(Files, AppendFileKeepsEachCallWhole) {
  test::TempDir tmp("append");
  const fs::path log = tmp.path() / "ov-2026-01-01.log";
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it. The rest is
  // captured by reference and outlives the threads, which are joined below.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(append_file(log, "线程 " + std::to_string(t) + " 条 " + std::to_string(i) + " " +
                                         std::string(100, 'x') + "\r\n")
                        .ok());
    });
  for (auto& th : threads) th.join();
  const std::string text = test::content(log);
  std::set<std::string> lines;
  // Steps over the two bytes of each CRLF; the loop ends when no further line end is found.
  for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string line = text.substr(pos, end - pos);
    // The fixed tail of a space and 100 'x' would be broken by another thread's text landing
    // inside the line.
    EXPECT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x'));
    lines.insert(line);
  }
  // Thread and counter make each line unique, so 4 * 200 = 800 distinct lines means that no append
  // was lost or overwritten.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Files, SameFile) {
  test::TempDir tmp("same");
  const fs::path dir = tmp.path() / "日志";
  fs::create_directories(dir / "sub");
  test::write_bytes(dir / "a.log", "a");
  // Same bytes as a.log on purpose: a comparison by content would wrongly call them one file.
  test::write_bytes(dir / "b.log", "a");
  fs::create_hard_link(dir / "a.log", tmp.path() / "hard.log");
  // Identity belongs to the existing file, not to the path text: a hard link matches under another
  // name, while two equal paths to nothing do not.
  const std::vector<std::tuple<const char*, fs::path, fs::path, bool>> cases = {
      {"the same name", dir / "a.log", dir / "a.log", true},
      {"with a dot", dir / "." / "a.log", dir / "a.log", true},
      {"through a sub-folder and back", dir / "sub" / ".." / "a.log", dir / "a.log", true},
      {"a hard link", tmp.path() / "hard.log", dir / "a.log", true},
      {"equal content, other file", dir / "b.log", dir / "a.log", false},
      {"one missing", dir / "missing.log", dir / "a.log", false},
      {"both missing", dir / "missing.log", dir / "missing.log", false},
      {"a folder", dir / "sub", dir / "a.log", false},
  };
  for (const auto& [what, a, b, same] : cases) EXPECT_EQ(same_file(a, b), same) << what;
}

// The data folder inside APPDATA, filled once from the former folder: plain files only, whole,
// with their time, never over what is there.
TEST(Files, DataDirCopiesTheFormerFolderFileByFile) {
  test::TempDir tmp("data dir");
  // Both folders are looked up under APPDATA, so pointing it at the temporary folder keeps the
  // test away from the real one.
  test::set_env_utf8("APPDATA", tmp.str());
  const fs::path former = tmp.path() / "KyvernProxy";
  const fs::path dir = tmp.path() / "OrvaneProxy";
  fs::create_directories(former / "logs");
  test::write_bytes(former / "profiles.json", R"({"selected":"旧"})");
  test::write_bytes(former / "run-config.json", "old config");
  test::write_bytes(former / "logs" / "ov-2024-01-01.log", "old log");
  // 400 days back, so a copy stamped with the current time cannot pass for one that kept the
  // original's.
  const auto stamp = fs::last_write_time(former / "profiles.json") - std::chrono::hours(24 * 400);
  fs::last_write_time(former / "profiles.json", stamp);
  // The new folder already exists with one file in it, so copying has to be decided for each file,
  // not by whether the folder is there.
  fs::create_directories(dir);
  test::write_bytes(dir / "run-config.json", "new config");

  // The call also does the copying, so the checks below depend on it having run.
  EXPECT_EQ(data_dir(), dir);
  EXPECT_EQ(test::content(dir / "profiles.json"), R"({"selected":"旧"})");
  EXPECT_EQ(fs::last_write_time(dir / "profiles.json"), stamp);
  EXPECT_EQ(test::content(dir / "run-config.json"), "new config");
  // The exact list shows that the logs sub-folder was not brought over and that copying left
  // nothing extra.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"profiles.json", "run-config.json"}));

  fs::remove(dir / "profiles.json");  // comes back while the former folder exists
  (void)data_dir();
  EXPECT_EQ(test::content(dir / "profiles.json"), R"({"selected":"旧"})");
  // The former folder keeps its entries: files are copied, not moved, which is why a deleted one
  // can return.
  EXPECT_EQ(names_in(former), (std::vector<std::string>{"logs", "profiles.json", "run-config.json"}));
}

}  // namespace
}  // namespace orvane
