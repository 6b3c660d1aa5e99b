#pragma once
// Shared test helpers; standard C++ only so that platform tests can use them under wine.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace orvane::test {

// UTF-8 text <-> path, without the C++20-deprecated u8path.
inline std::filesystem::path utf8_path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// A file's whole content, or "" when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file with exactly these bytes, replacing what it held.
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Folders of the checkout and the build. They are read from one compiled file (test_paths.cpp)
// rather than spelled into every test as definitions, so a test's object does not depend on where
// the checkout lies and a clone in another folder still hits the compiler cache.
std::filesystem::path shared_dir();
std::filesystem::path source_dir();
std::filesystem::path bin_dir();
// GUI tests save their screenshots here (build/screenshots) so they can be looked at.
std::filesystem::path screenshot_dir();
// Fonts for the window tests of a Windows build (see use_offscreen_platform); absent elsewhere.
std::filesystem::path font_dir();

// A fresh folder under the system's temporary folder whose name holds Chinese characters and a
// space, removed again when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t") {
    std::random_device rd;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            utf8_path("orvane 测试 " + tag + "-" + std::to_string(stamp) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_utf8(path_); }

 private:
  std::filesystem::path path_;
};

#ifndef _WIN32
// Points this process and every child it starts at an isolated GNOME settings store (the keyfile
// backend in a temporary config folder), so tests never touch the machine's own proxy settings.
// Call first thing in main, before anything reads a setting.
inline void use_isolated_desktop_settings() {
  static std::unique_ptr<TempDir> store;
  if (std::getenv("ORVANE_TEST_GSETTINGS_READY")) return;
  store = std::make_unique<TempDir>("gsettings");
  setenv("XDG_CONFIG_HOME", store->str().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("ORVANE_TEST_GSETTINGS_READY", "1", 1);
}
#endif

}  // namespace orvane::test
