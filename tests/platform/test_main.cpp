#include <gtest/gtest.h>

#include "child_modes.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  orvane::test::use_isolated_desktop_settings();
#endif
  if (int rc = run_child_mode(argc, argv); rc >= 0) return rc;
  if (int rc = run_child_process_mode(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
