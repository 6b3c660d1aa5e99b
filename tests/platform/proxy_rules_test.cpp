/*
 * Table checks of the text rules for proxies and process ids: which server strings count as local,
 * what the bypass list holds, which texts parse as an id.
 */
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/system_proxy.h"

namespace orvane {
namespace {

// Spaces and letter case must not matter; 1127.0.0.2 catches a search that finds 127. inside a
// longer number.
TEST(IsLocalProxy, Table) {
  struct Case {
    const char* server;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1:2080", true},
      {"LOCALHOST:8080", true},
      {"localhost", true},
      {"http=127.0.0.1:2080;https=127.0.0.1:2080", true},
      {"127.0.0.2:80", true},
      {" 127 . 0.0.1 : 7890 ", true},
      {"socks=LocalHost:1080", true},
      {"10.0.0.1:8080", false},
      {"", false},
      {"   ", false},
      {"[::1]:2080", false},
      {"proxy.example.com:3128", false},
      {"1127.0.0.2:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_proxy(c.server), c.local) << "server: '" << c.server << "'";
}

TEST(BypassList, HasTheTwelveEntries) {
  std::string list = PROXY_BYPASS_LIST;
  // Separators only stand between entries, so 11 of them make twelve.
  EXPECT_EQ(std::count(list.begin(), list.end(), ';'), 11);
  // The semicolons on both sides pin a whole entry, not part of a longer one.
  EXPECT_NE(list.find(";172.2*;"), std::string::npos);
  EXPECT_EQ(list.find("172.20."), std::string::npos);
}

// Zero and negative numbers parse; wait_for_process_exit answers no_process for 0 and -1. Trailing
// characters or overflow give nullopt, not a partial or clamped value.
TEST(ParseProcessId, Table) {
  struct Case {
    const char* text;
    std::optional<ProcessId> pid;
  };
  const Case cases[] = {
      {"1234", 1234},
      {" 42 ", 42},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.pid) << "text: '" << c.text << "'";
}

}  // namespace
}  // namespace orvane
