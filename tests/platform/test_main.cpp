#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_modes.h"
#include "platform/guard.h"
#include "platform/process.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
#ifndef _WIN32
  orvane::test::use_isolated_desktop_settings();
#endif
  // The last-chance handler switches the proxy off by running its own executable in guard mode.
  if (argc >= 3 && std::strcmp(argv[1], orvane::GUARD_SWITCH) == 0) {
    const std::vector<std::string> args = orvane::utf8_arguments(argc, argv);
    return orvane::guard_main(argv[2], args.size() >= 4 ? args[3].c_str() : nullptr);
  }
  if (int rc = run_child_mode(argc, argv); rc >= 0) return rc;
  if (int rc = run_child_process_mode(argc, argv); rc >= 0) return rc;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
