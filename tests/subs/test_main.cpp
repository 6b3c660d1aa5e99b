// Subscription tests run with an application object (the workers' signals, the stand-in harness),
// an isolated GNOME settings store (on Windows the Internet Settings proxy values cleared for the run
// and put back at its end), a private temporary folder (so that leftover "ov_sub_" files of
// this run are seen and no other run's), no proxy variables from the environment, and libcurl
// trusting the local servers' test CA.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include "local_http_server.h"
#include "net/http_client.h"
#include "support/desktop_settings.h"
#include "support/test_env.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  const orvane::test::FreshInternetSettings internet_settings;
  static orvane::test::TempDir tmp("tmp");
  orvane::test::set_env("TMP", tmp.str());
  orvane::test::set_env("TEMP", tmp.str());
#else
  orvane::test::use_isolated_desktop_settings();
  static orvane::test::TempDir tmp("tmp");
  orvane::test::set_env("TMPDIR", tmp.str());
#endif
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    orvane::test::unset_env(name);
  QCoreApplication app(argc, argv);
  orvane::net::global_init();
  orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
