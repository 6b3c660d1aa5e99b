// The GNOME backend against an isolated settings store: the keyfile backend in a temporary config
// folder, so the machine's own settings are never touched.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <future>

#include "child_modes.h"
#include "platform/guard.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "support/desktop_settings.h"
#include "support/test_support.h"

namespace orvane {
namespace {

// What another process sees in the store (the gsettings tool, same isolated environment).
std::string gsettings_get(const std::string& schema, const std::string& key) {
  return test::shell("gsettings get " + schema + " " + key);
}

TEST(LinuxSystemProxy, OnReadOffRead) {
  ASSERT_TRUE(set_system_proxy(true, 2080));
  EXPECT_EQ(read_system_proxy(), std::make_pair(1, std::string("127.0.0.1:2080")));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* child : {"http", "https", "socks"}) {
    const std::string schema = std::string("org.gnome.system.proxy.") + child;
    EXPECT_EQ(gsettings_get(schema, "host"), "'127.0.0.1'") << child;
    EXPECT_EQ(gsettings_get(schema, "port"), "2080") << child;
  }
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "ignore-hosts"),
            "['localhost', '127.*', '10.*', '172.16.*', '172.17.*', '172.18.*', '172.19.*', '172.2*', "
            "'172.30.*', '172.31.*', '192.168.*', '<local>']");

  ASSERT_TRUE(set_system_proxy(false, 0));
  // Off leaves the host settings as they are, like the registry's ProxyServer.
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, std::string("127.0.0.1:2080")));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
}

TEST(LinuxSystemProxy, OffKeepsAnotherProxyText) {
  test::shell("gsettings set org.gnome.system.proxy.http host 'proxy.corp.example'");
  test::shell("gsettings set org.gnome.system.proxy.http port 3128");
  test::shell("gsettings set org.gnome.system.proxy mode 'manual'");
  ASSERT_TRUE(set_system_proxy(false, 0));
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, std::string("proxy.corp.example:3128")));
}

TEST(LinuxSystemProxy, MissingSchemaFailsClearlyAndReadsNothing) {
  const std::string out =
      test::shell("XDG_DATA_DIRS=/nonexistent GSETTINGS_SCHEMA_DIR=/nonexistent '" + executable_path() +
          "' --child-set-proxy 2080");
  EXPECT_EQ(out.rfind("fail|", 0), 0u) << out;
  EXPECT_NE(out.find("org.gnome.system.proxy"), std::string::npos) << out;
  EXPECT_NE(out.find("|0|"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "0|") << out;
}

TEST(LinuxSystemProxy, GuardSwitchesOffWhenTheWatchedProcessEnds) {
  test::TempDir dir("guard");
  const auto pidfile = dir.path() / "pid";
  ASSERT_TRUE(spawn_detached({executable_path(), "--child-sleep", test::path_utf8(pidfile), "60000"}, dir.str()));
  std::optional<ProcessId> pid;
  for (int i = 0; i < 500 && !pid; ++i, sleep_ms(20)) {
    FILE* f = std::fopen(test::path_utf8(pidfile).c_str(), "r");
    if (!f) continue;
    char buf[32] = {};
    if (std::fgets(buf, sizeof buf, f)) pid = parse_process_id(buf);
    std::fclose(f);
  }
  ASSERT_TRUE(pid);
  ASSERT_TRUE(set_system_proxy(true, 7890));
  auto guard = std::async(std::launch::async, [&] { run_guard(*pid); });
  sleep_ms(300);
  EXPECT_EQ(read_system_proxy().first, 1);
  ASSERT_TRUE(kill_process(*pid));
  ASSERT_EQ(guard.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
}

}  // namespace
}  // namespace orvane
