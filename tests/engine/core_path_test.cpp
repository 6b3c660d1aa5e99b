// Finding the core executable under the resource folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/core_path.h"
#include "support/test_support.h"

namespace orvane {
namespace {

TEST(CoreExePath, PrefersTheLastFoundUnderCoreThenCoreThenTopLevel) {
  const std::string name = core_exe_name();
  std::string upper = name;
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
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    EXPECT_EQ(core_exe_path(res.path()), res.path() / test::utf8_path(row.expected));
  }
}

}  // namespace
}  // namespace orvane
