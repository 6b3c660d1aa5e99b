// One QApplication on the offscreen platform for every window test, with the data folder and the
// desktop proxy settings in private temporary folders.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/test_support.h"
#include "ui/theme.h"

namespace {

// UTF-8 in, whatever the platform's environment takes out (Windows: the wide one, so a folder
// with Chinese characters stays whole).
void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  _wputenv_s(wide_name.c_str(), orvane::test::utf8_path(value).wstring().c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  orvane::test::use_isolated_desktop_settings();
#endif
  static orvane::test::TempDir appdata("ui-appdata");
  set_env("APPDATA", appdata.str());
  set_env("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  orvane::theme::install_font_fallbacks();
  return RUN_ALL_TESTS();
}
