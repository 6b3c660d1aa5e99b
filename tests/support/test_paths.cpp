// The folders behind shared_dir(), source_dir(), bin_dir(), screenshot_dir() and font_dir(): the only file of
// the tests whose object depends on where the checkout and the build lie.
#include "test_support.h"

namespace orvane::test {

std::filesystem::path shared_dir() { return utf8_path(ORVANE_SHARED_DIR); }
std::filesystem::path source_dir() { return utf8_path(ORVANE_SOURCE_DIR); }
std::filesystem::path bin_dir() { return utf8_path(ORVANE_BIN_DIR); }
std::filesystem::path screenshot_dir() {
  std::filesystem::create_directories(utf8_path(ORVANE_SCREENSHOT_DIR));
  return utf8_path(ORVANE_SCREENSHOT_DIR);
}

std::filesystem::path font_dir() { return utf8_path(ORVANE_TEST_FONT_DIR); }

}  // namespace orvane::test
