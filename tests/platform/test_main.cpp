#include <gtest/gtest.h>

#include <cstring>

#include "child_modes.h"
#include "platform/guard.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  orvane::test::use_isolated_desktop_settings();
#endif
  // The last-chance handler switches the proxy off by running its own executable in guard mode.
  if (argc >= 3 && std::strcmp(argv[1], orvane::GUARD_SWITCH) == 0) return orvane::guard_main(argv[2]);
  if (int rc = run_child_mode(argc, argv); rc >= 0) return rc;
  if (int rc = run_child_process_mode(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
