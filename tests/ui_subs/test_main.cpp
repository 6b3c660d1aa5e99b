// One QApplication on the offscreen platform, with the data folder, the desktop proxy settings and
// the temporary folder private to this run, no proxy variables from the environment, and libcurl
// trusting the local servers' test CA.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "net/http_client.h"
#include "subs/local_http_server.h"
#include "support/desktop_settings.h"
#include "support/test_env.h"
#include "support/test_support.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // The user's proxy values of the registry, put back when the run ends.
  orvane::test::FreshInternetSettings fresh_settings;
#else
  orvane::test::use_isolated_desktop_settings();
#endif
  static orvane::test::TempDir appdata("ui-appdata");
  static orvane::test::TempDir tmp("tmp");
  orvane::test::set_env("APPDATA", appdata.str());
  // The temporary folder as Qt and the standard library find it on each system.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) orvane::test::set_env(name, tmp.str());
  orvane::test::use_offscreen_platform();
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    orvane::test::unset_env(name);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  orvane::theme::install_font_fallbacks();
  orvane::net::global_init();
  orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  return RUN_ALL_TESTS();
}
