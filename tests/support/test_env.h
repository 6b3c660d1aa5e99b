#pragma once
// Environment variables of the test process, set the same way on every system. Standard C++ only.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace orvane::test {

// Sets an environment variable of this process, seen by the program's code and by every child
// started from now on. The value is UTF-8; on Windows it goes through the wide API, because the
// narrow one (and qputenv) converts it to the ANSI code page and loses any other character, such
// as the Chinese in a temporary data folder's name.
inline void set_env(const char* name, const std::string& utf8_value) {
#ifdef _WIN32
  _wputenv_s(utf8_path(name).wstring().c_str(), utf8_path(utf8_value).wstring().c_str());
#else
  setenv(name, utf8_value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _wputenv_s(utf8_path(name).wstring().c_str(), L"");  // an empty value removes it
#else
  unsetenv(name);
#endif
}

// The offscreen platform for the window tests. On Windows that platform finds fonts in one folder
// only (QT_QPA_FONTDIR, else an empty folder of Qt's): the build's copy of a Latin and a CJK font,
// so that text is measured and drawn as glyphs, not boxes.
inline void use_offscreen_platform() {
  set_env("QT_QPA_PLATFORM", "offscreen");
#ifdef _WIN32
  if (std::filesystem::is_directory(font_dir())) set_env("QT_QPA_FONTDIR", path_utf8(font_dir()));
#endif
}

}  // namespace orvane::test
