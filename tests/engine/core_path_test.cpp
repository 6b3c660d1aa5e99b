// Finding the core executable under the resource folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core_path.h"
#include "support/test_env.h"
#include "support/test_support.h"

namespace orvane {
namespace {

// Each row lays out its files in a new resource folder and compares the path core_exe_path returns
// with the expected one.
TEST(CoreExePath, PrefersTheLastFoundUnderCoreThenCoreThenTopLevel) {
  const std::string name = core_exe_name();
  std::string upper = name;
  // Only ASCII lower-case letters change, for example 'c' to 'C'; digits and dots stay. The
  // arithmetic yields an int, hence the cast.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);

  struct Row {
    const char* what;
    std::vector<std::string> files;  // relative to the resource folder
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"nothing there: the first candidate", {}, "core/" + name},
      {"only beside the executable", {name}, name},
      {"core folder wins over the top level", {name, "core/" + name}, "core/" + name},
      {"a name in other letter case counts", {"core/" + upper}, "core/" + upper},
      {"files of sub-folders are found after the folder's own, and the last found comes first",
       {"core/" + name, "core/old/" + name, "core/other.txt"},
       "core/old/" + name},
      {"a folder of that name is not the executable", {"core/" + name + "/readme.txt", name}, name},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir res("res");
    for (const auto& f : row.files) {
      const auto p = res.path() / test::utf8_path(f);
      // For the row with readme.txt this creates a folder that bears the executable's own name.
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    // The first row has no files yet still expects a path, so a result from core_exe_path does not
    // prove that the file exists.
    EXPECT_EQ(core_exe_path(res.path()), res.path() / test::utf8_path(row.expected));
  }
}

void set_path_variable(const std::string& value) { test::set_env("PATH", value); }

// Without a core beside the program, a packaged core on PATH is used where the core is no ".exe";
// what is in use, and the message when there is none, name the platform's file.
TEST(CoreExePath, FallsBackToThePackagedCoreOnPath) {
  const std::string name = core_exe_name();
  test::TempDir res("res");
  test::TempDir bin("bin");
  // The value is copied into a string before PATH is changed, because the pointer from getenv may
  // no longer be valid after that.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // Where ':' separates entries, the search has to get past a folder that does not exist and an
  // empty entry before it reaches bin.
  set_path_variable("/nonexistent-dir::" + test::path_utf8(bin.path()));
  // With no core anywhere the result is an empty path, unlike core_exe_path, which still names a
  // candidate.
  EXPECT_EQ(core_file_in_use(res.path()), std::filesystem::path());
  EXPECT_EQ(core_missing_message(res.path()),
            "找不到 " + name + " 核心：请把 " + name + " 放到 " + test::path_utf8(res.path() / "core"));

  const auto packaged = bin.path() / name;
  std::ofstream(packaged) << "#!/bin/sh\n";
  std::filesystem::permissions(packaged, std::filesystem::perms::owner_all);
  // The length test must come first: for a two-letter name, size() - 4 would wrap to a huge value
  // and substr would throw. A name ending in ".exe" gives false, so the file on PATH is then
  // expected to be ignored.
  const bool uses_path = name.size() < 4 || name.substr(name.size() - 4) != ".exe";
  EXPECT_EQ(core_file_in_use(res.path()), uses_path ? packaged : std::filesystem::path());

  // A core beside the program still comes first.
  std::filesystem::create_directories(res.path() / "core");
  // Unlike the packaged file, this one is given no execute permission, and it is still expected to
  // win.
  std::ofstream(res.path() / "core" / name) << "x";
  EXPECT_EQ(core_file_in_use(res.path()), res.path() / "core" / name);
  set_path_variable(saved);
}

// The core manager installs into the data folder's core folder when the program's folder cannot be
// written: it is searched after the program's folder and before PATH.
TEST(CoreExePath, FindsTheDataFoldersCoreAfterTheProgramsAndBeforePath) {
  const std::string name = core_exe_name();
  test::TempDir appdata("appdata");
  test::TempDir bin("bin");
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  const char* old_appdata = std::getenv("APPDATA");
  const std::string saved_appdata = old_appdata ? old_appdata : "";
  test::set_env("APPDATA", appdata.str());
  set_path_variable(test::path_utf8(bin.path()));
  const auto installed = appdata.path() / "OrvaneProxy" / "core" / name;
  // The rows below place their file at installed, so this first confirms that the data folder
  // follows APPDATA as just set.
  EXPECT_EQ(data_core_folder(), installed.parent_path());

  struct Row {
    const char* what;
    bool in_program, in_data, on_path;
    std::string expected;  // "program", "data", "path" or "" for none
  };
  const Row rows[] = {
      {"only in the data folder", false, true, false, "data"},
      {"the data folder before PATH", false, true, true, "data"},
      {"the program's folder before the data folder", true, true, true, "program"},
      {"none", false, false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    test::TempDir res("res");
    // appdata and bin outlive a row, while res is new each time. Without this cleanup, files from
    // the third row would still be found in the "none" row. remove_all accepts a path that does
    // not exist, so the first pass works too.
    std::filesystem::remove_all(appdata.path() / "OrvaneProxy");
    std::filesystem::remove_all(bin.path() / name);
    const auto put = [](const std::filesystem::path& file) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << "#!/bin/sh\n";
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    };
    if (row.in_program) put(res.path() / "core" / name);
    if (row.in_data) put(installed);
    if (row.on_path) put(bin.path() / name);
    const std::string expected = row.expected;
    const auto want = expected == "program" ? res.path() / "core" / name
                      : expected == "data"  ? installed
                                            : std::filesystem::path();
    EXPECT_EQ(core_file_in_use(res.path()), want);
  }
  set_path_variable(saved_path);
  // The old pointer serves only as a null check here; the value comes from the saved copy. A
  // variable that was absent is removed again instead of being left empty.
  if (old_appdata)
    test::set_env("APPDATA", saved_appdata);
  else
    test::unset_env("APPDATA");
}

}  // namespace
}  // namespace orvane
