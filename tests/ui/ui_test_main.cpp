// One QApplication on the offscreen platform for every window test, with the data folder and the
// desktop proxy settings in private temporary folders.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "support/test_support.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
  orvane::test::use_isolated_desktop_settings();
  static orvane::test::TempDir appdata("ui-appdata");
  setenv("APPDATA", appdata.str().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  orvane::theme::install_font_fallbacks();
  return RUN_ALL_TESTS();
}
