/*
 * Runs the registered GoogleTest cases after switching to isolated desktop settings.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
  orvane::test::use_isolated_desktop_settings();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
