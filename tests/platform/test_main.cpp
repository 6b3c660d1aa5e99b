#include <gtest/gtest.h>

#include <memory>

#include <cstdlib>

#include "child_modes.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  // Every process of this binary (the tests and the children they start) uses an isolated GNOME
  // settings store: the keyfile backend in a temporary config folder.
  static std::unique_ptr<orvane::test::TempDir> store;
  if (!std::getenv("ORVANE_TEST_GSETTINGS_READY")) {
    store = std::make_unique<orvane::test::TempDir>("gsettings");
    setenv("XDG_CONFIG_HOME", store->str().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("ORVANE_TEST_GSETTINGS_READY", "1", 1);
  }
#endif
  if (int rc = run_child_mode(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
