// One QApplication on the offscreen platform for every window test, with the data folder and the
// desktop proxy settings in private temporary folders.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/test_env.h"
#include "support/test_support.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  orvane::test::use_isolated_desktop_settings();
#endif
  static orvane::test::TempDir appdata("ui-appdata");
  orvane::test::set_env("APPDATA", appdata.str());
  orvane::test::use_offscreen_platform();
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  orvane::theme::install_font_fallbacks();
  return RUN_ALL_TESTS();
}
