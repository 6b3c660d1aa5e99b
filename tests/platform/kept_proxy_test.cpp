// The user's own proxy setting: kept while connected, given back on every way out (disconnect, the
// guard, the fault path), and never touched when it is not ours. Windows: the registry (under
// wine); Linux: the isolated GNOME store, looked at from outside through the gsettings tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/guard.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>

#include "support/desktop_settings.h"
#endif

namespace orvane {
namespace {

// A corporate proxy as a user sets it, in each platform's terms, switched on or off (their server
// and list still filled in). The PAC address on Windows is what a company's login script leaves
// beside the manual server.
ProxySetting corporate(bool on = true) {
#ifdef _WIN32
  return {{{"ProxyEnable", on ? "1" : "0"},
           {"ProxyServer", "proxy.corp.example:3128"},
           {"ProxyOverride", "*.corp.example;<local>"},
           {"AutoConfigURL", "http://proxy.corp.example/proxy.pac"}}};
#else
  return {{{"mode", on ? "manual" : "none"},
           {"autoconfig-url", "http://proxy.corp.example/proxy.pac"},
           {"ignore-hosts", "*.corp.example\n10.0.0.0/8"},
           {"http.host", "proxy.corp.example"},
           {"http.port", "3128"},
           {"https.host", "proxy.corp.example"},
           {"https.port", "3128"},
           {"socks.host", "socks.corp.example"},
           {"socks.port", "1080"}}};
#endif
}

// The setting as another program sees it: the registry read afresh, or the GNOME store through
// the gsettings tool (this process caches what it has read).
std::string outside_view() {
#ifdef _WIN32
  auto s = read_proxy_setting();
  return s ? format_proxy_setting(*s) : "unreadable: " + s.error();
#else
  std::string out;
  for (const char* key : {"mode", "autoconfig-url", "ignore-hosts"})
    out += test::shell(std::string("gsettings get org.gnome.system.proxy ") + key) + "\n";
  for (const char* child : {"http", "https", "socks"})
    for (const char* key : {"host", "port"})
      out += test::shell(std::string("gsettings get org.gnome.system.proxy.") + child + " " + key) + "\n";
  return out;
#endif
}

class KeptProxy : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
#endif
    set_kept_proxy_file(kept);
  }
  void TearDown() override { set_kept_proxy_file({}); }

  // Puts `setting` in place and gives what another program sees of it.
  std::string put(const ProxySetting& setting) {
    EXPECT_TRUE(write_proxy_setting(setting));
    return outside_view();
  }

  test::TempDir dir{"kept"};
  std::filesystem::path kept = dir.path() / KEPT_PROXY_FILE;
};

TEST(ProxySettingText, RoundTripAndDamagedFiles) {
  const ProxySetting odd{{{"ProxyServer", "a\\b=c\nd\re 代理"}, {"ignore-hosts", ""}, {"ignore-hosts", "x"}}};
  EXPECT_EQ(parse_proxy_setting(format_proxy_setting(odd)), odd);
  EXPECT_EQ(parse_proxy_setting(format_proxy_setting({})), ProxySetting{});
  const std::string good = format_proxy_setting(odd);
  const std::string damaged[] = {
      "",
      "ProxyServer=x\n",                        // no first line
      good.substr(0, good.size() - 1),          // cut short inside the last line
      good + "no equals sign\n",                //
      good + "=value without a name\n",         //
      good + "ProxyServer=bad escape \\q\n",    //
      good + "ProxyServer=ends in escape \\\n"  //
  };
  for (const std::string& text : damaged) EXPECT_FALSE(parse_proxy_setting(text)) << text;
}

// Connect, reconnect, disconnect, disconnect again: the user's setting is back exactly, whatever
// state it was in, and the kept file exists only while connected.
TEST_F(KeptProxy, TheUsersSettingSurvivesAConnection) {
  for (const ProxySetting& start : {corporate(), corporate(false)}) {
    const std::string before = put(start);
    ASSERT_TRUE(take_system_proxy(2080));
    EXPECT_EQ(read_system_proxy(), std::make_pair(1, std::string("127.0.0.1:2080")));
    EXPECT_NE(outside_view(), before);
    auto file = read_file(kept);
    ASSERT_TRUE(file && *file);
    EXPECT_EQ(parse_proxy_setting(**file), start);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#else
    // Our proxy takes effect: the PAC address, which would win over it, is gone while connected.
    EXPECT_EQ(read_proxy_setting()->find("AutoConfigURL"), nullptr);
#endif
    // A reconnect finds our own proxy in effect and keeps the user's setting, not ours.
    ASSERT_TRUE(take_system_proxy(2081));
    EXPECT_EQ(parse_proxy_setting(**read_file(kept)), start);

    ASSERT_TRUE(release_system_proxy());
    EXPECT_EQ(outside_view(), before);
    EXPECT_FALSE(std::filesystem::exists(kept));
    ASSERT_TRUE(release_system_proxy());
    EXPECT_EQ(outside_view(), before);
  }
}

// Release touches only a proxy of ours.
TEST_F(KeptProxy, ReleaseLeavesAProxyThatIsNotOursAlone) {
  struct Case {
    const char* what;
    bool ours;              // our proxy in effect (else the corporate one)
    const char* kept_text;  // the kept file, or null for none
    bool corporate_after;   // the corporate setting is in effect afterwards (else: ours, switched off)
  };
  const std::string stale = format_proxy_setting(corporate(false));
  const Case cases[] = {
      {"the user's proxy, nothing kept", false, nullptr, true},
      {"the user's proxy, a stale kept file", false, stale.c_str(), true},
      {"ours, nothing kept", true, nullptr, false},
      {"ours, a damaged kept file", true, "not a kept setting\n", false},
  };
  for (const Case& c : cases) {
    const std::string corp = put(corporate());
    if (c.ours) {
      ASSERT_TRUE(set_system_proxy(true, 2080));
    }
    if (c.kept_text) {
      ASSERT_TRUE(replace_file(kept, c.kept_text));
    }
    ASSERT_TRUE(release_system_proxy()) << c.what;
    if (c.corporate_after) {
      EXPECT_EQ(outside_view(), corp) << c.what;
    } else {
      EXPECT_EQ(read_system_proxy().first, 0) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(kept)) << c.what;
  }
}

// The guard (a process of its own, told the kept file on its command line) gives the setting back
// once the client is gone; an old command line without the file still switches our proxy off.
TEST_F(KeptProxy, TheGuardGivesTheKeptSettingBack) {
  const std::string before = put(corporate());
  ASSERT_TRUE(take_system_proxy(2080));
  test::TempDir work("guard");
  ASSERT_TRUE(spawn_detached({executable_path(), GUARD_SWITCH, "2147483000", path_to_utf8(kept)}, work.str()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (outside_view() != before && std::chrono::steady_clock::now() < deadline) sleep_ms(50);
  EXPECT_EQ(outside_view(), before);
  EXPECT_TRUE(std::filesystem::exists(kept) == false);

  put(corporate());
  ASSERT_TRUE(set_system_proxy(true, 2080));
  EXPECT_EQ(guard_main("abc"), 0);
  EXPECT_EQ(read_system_proxy().first, 0);
}

// A fault in the client: the fault path gives the kept setting back when connected, and leaves the
// user's proxy alone when not.
TEST_F(KeptProxy, TheFaultPathGivesTheKeptSettingBack) {
  for (const int port : {2080, 0}) {
    const std::string before = put(corporate());
    test::TempDir work("fault");
    const auto pidfile = work.path() / "pid";
    ASSERT_TRUE(spawn_detached(
        {executable_path(), "--child-kept-crash", path_to_utf8(kept), std::to_string(port), path_to_utf8(pidfile)},
        work.str()));
    std::optional<ProcessId> pid;
    for (int i = 0; i < 1000 && !pid; ++i, sleep_ms(20)) {
      auto text = read_file(pidfile);
      if (text && *text) pid = parse_process_id(**text);
    }
    ASSERT_TRUE(pid) << port;
    auto ended = std::async(std::launch::async, [&] { return wait_for_process_exit(*pid); });
    const bool in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) kill_process(*pid);
    ASSERT_TRUE(in_time) << port;
    EXPECT_EQ(outside_view(), before) << port;
    EXPECT_FALSE(std::filesystem::exists(kept)) << port;
  }
}

}  // namespace
}  // namespace orvane
