// The update and core-manager tests run with an application object, an isolated GNOME settings
// store (the system proxy of the fallback tests; downloads go "directly" under it), a private
// temporary folder (the update folder lives there), no proxy variables from the environment, and
// libcurl trusting the local servers' test CA.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>

#include "../subs/local_http_server.h"
#include "net/http_client.h"
#include "support/test_env.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  orvane::test::use_isolated_desktop_settings();
#endif
  static orvane::test::TempDir tmp("tmp");
  orvane::test::set_env("TMPDIR", tmp.str());
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    orvane::test::unset_env(name);
  QCoreApplication app(argc, argv);
  orvane::net::global_init();
  orvane::net::_set_ca_file_for_tests(orvane::test::test_ca_file());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
