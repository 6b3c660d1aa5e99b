// The user's own proxy setting: kept while connected, given back on every way out (disconnect, the
// guard, the fault path), and never touched when it is not ours. Windows: the registry (under
// wine); Linux: the isolated GNOME store, looked at from outside through the gsettings tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/guard.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/system_proxy.h"
#include "support/tcp_listener.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>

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

// A local tool of the user's (a debugging proxy on this machine) on `port`, switched on: as local
// as ours, and still not ours while something listens there.
ProxySetting local_tool(int port) {
  const std::string at = std::to_string(port);
#ifdef _WIN32
  return {{{"ProxyEnable", "1"}, {"ProxyServer", "127.0.0.1:" + at}, {"ProxyOverride", "<local>"}}};
#else
  return {{{"mode", "manual"},
           {"autoconfig-url", ""},
           {"ignore-hosts", "localhost"},
           {"http.host", "127.0.0.1"},
           {"http.port", at},
           {"https.host", "127.0.0.1"},
           {"https.port", at},
           {"socks.host", ""},
           {"socks.port", "0"}}};
#endif
}

// `setting` switched off as switching the proxy off leaves it (server and lists kept).
ProxySetting switched_off(ProxySetting setting) {
  for (auto& [name, value] : setting.values)
#ifdef _WIN32
    if (name == "ProxyEnable") value = "0";
#else
    if (name == "mode") value = "none";
#endif
  return setting;
}

// `setting` with the values given replaced.
ProxySetting with(ProxySetting setting, const std::vector<std::pair<std::string, std::string>>& changes) {
  for (const auto& [name, value] : changes)
    for (auto& [n, v] : setting.values)
      if (n == name) v = value;
  return setting;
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

class KeptProxyFile : public ::testing::Test {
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
  void TearDown() override {
    set_dead_proxy_observer({});
    set_kept_proxy_file({});
    set_kept_proxy_owner(0);
  }

  // The kept record on disk, or nothing.
  std::optional<KeptProxy> record() {
    auto bytes = read_file(kept);
    if (!bytes || !*bytes) return std::nullopt;
    return parse_kept_proxy(**bytes);
  }

  // Puts `setting` in place and gives what another program sees of it.
  std::string put(const ProxySetting& setting) {
    EXPECT_TRUE(write_proxy_setting(setting));
    return outside_view();
  }

  test::TempDir dir{"kept"};
  std::filesystem::path kept = dir.path() / KEPT_PROXY_FILE;
  // The port of the user's local tool, which listens.
  test::TcpListener tool;
};

TEST(ProxySettingText, RoundTripAndDamagedFiles) {
  const ProxySetting odd{{{"ProxyServer", "a\\b=c\nd\re 代理"}, {"ignore-hosts", ""}, {"ignore-hosts", "x"}}};
  EXPECT_EQ(parse_proxy_setting(format_proxy_setting(odd)), odd);
  EXPECT_EQ(parse_proxy_setting(format_proxy_setting({})), ProxySetting{});
  const KeptProxy record{4242, "127.0.0.1:2080", odd};
  EXPECT_EQ(parse_kept_proxy(format_kept_proxy(record)), record);
  const std::string kept_text = format_kept_proxy(record);
  for (const std::string& text : {format_proxy_setting(odd), kept_text.substr(0, kept_text.find("ours=")),
                                  format_kept_proxy({0, "127.0.0.1:2080", odd}), format_kept_proxy({7, "", odd})})
    EXPECT_FALSE(parse_kept_proxy(text)) << text;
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
TEST_F(KeptProxyFile, TheUsersSettingSurvivesAConnection) {
  for (const ProxySetting& start : {corporate(), corporate(false)}) {
    const std::string before = put(start);
    ASSERT_TRUE(take_system_proxy(2080));
    EXPECT_EQ(read_system_proxy(), std::make_pair(1, std::string("127.0.0.1:2080")));
    EXPECT_NE(outside_view(), before);
    auto on_record = record();
    ASSERT_TRUE(on_record);
    EXPECT_EQ(on_record->user, start);
    EXPECT_EQ(on_record->owner, current_process_id());
    EXPECT_EQ(on_record->ours, "127.0.0.1:2080");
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
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->user, start);
    EXPECT_EQ(record()->ours, "127.0.0.1:2081");

    ASSERT_TRUE(release_system_proxy());
    EXPECT_EQ(outside_view(), before);
    EXPECT_FALSE(std::filesystem::exists(kept));
    ASSERT_TRUE(release_system_proxy());
    EXPECT_EQ(outside_view(), before);
  }
}

// Release touches only a proxy of ours.
TEST_F(KeptProxyFile, ReleaseLeavesAProxyThatIsNotOursAlone) {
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

// A local proxy of the user's is as local as ours, and still theirs: nothing on record leaves it
// alone, and a connection gives it back exactly.
TEST_F(KeptProxyFile, AUsersLocalProxyIsTheirs) {
  const std::string before = put(local_tool(tool.port()));
  ASSERT_TRUE(release_system_proxy());
  EXPECT_FALSE(system_proxy_is_ours());
  EXPECT_EQ(outside_view(), before);
  switch_system_proxy_off();
  EXPECT_EQ(outside_view(), before);

  const Result<ProxySetting> theirs = read_proxy_setting();
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(take_system_proxy(2080));
  EXPECT_TRUE(system_proxy_is_ours());
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->user, *theirs);
  ASSERT_TRUE(release_system_proxy());
  EXPECT_EQ(outside_view(), before);

  // Our own server on another port than the one on record is not ours either.
  ASSERT_TRUE(take_system_proxy(2080));
  ASSERT_TRUE(set_system_proxy(true, 2090));
  ASSERT_TRUE(replace_file(kept, format_kept_proxy({current_process_id(), "127.0.0.1:2080", local_tool(tool.port())})));
  EXPECT_FALSE(system_proxy_is_ours());
}

TEST(LocalProxyServers, OnlyLoopbackServersWithAPort) {
  using Servers = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* server;
    std::optional<Servers> expect;
  };
  const Case cases[] = {
      {"127.0.0.1:7890", Servers{{"127.0.0.1", 7890}}},
      {" LocalHost:80 ", Servers{{"localhost", 80}}},
      {"[::1]:1080", Servers{{"::1", 1080}}},
      {"::1:1080", Servers{{"::1", 1080}}},  // GNOME's host and port joined
      {"127.8.9.10:1", Servers{{"127.8.9.10", 1}}},
      {"http=127.0.0.1:1;https=localhost:2;", Servers{{"127.0.0.1", 1}, {"localhost", 2}}},
      {"socks=http://127.0.0.1:3/", Servers{{"127.0.0.1", 3}}},
      {"127.0.0.1", std::nullopt},  // no port: nothing to probe
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:70000", std::nullopt},
      {"http=127.0.0.1:1;https=proxy.corp.example:3128", std::nullopt},
      {"127.0.0.1.corp.example:80", std::nullopt},
      {"10.0.0.1:3128", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(local_proxy_servers(c.server), c.expect) << c.server;
}

// A local proxy that nothing listens on serves no one. Start-up switches it off; a connection does
// not keep it as the user's (each disconnect would write it back, and the machine would have no
// web until the user found the setting), nor one at the very port it takes (a leftover of ours
// whose record is lost: its listener is our new core). Each is named to the observer. A local
// proxy with a listener is the user's (AUsersLocalProxyIsTheirs).
TEST_F(KeptProxyFile, ADeadLocalProxyIsSwitchedOffAndNeverComesBack) {
  std::vector<std::string> told;
  set_dead_proxy_observer([&](const std::string& server) { told.push_back(server); });
  const int dead_port = _free_tcp_port();
  const std::string dead_server = "127.0.0.1:" + std::to_string(dead_port);

  put(local_tool(dead_port));
  EXPECT_EQ(dead_local_proxy(), dead_server);
  EXPECT_EQ(switch_off_dead_local_proxy(), dead_server);
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, dead_server));
  EXPECT_EQ(told, std::vector<std::string>{dead_server});
  for (const ProxySetting& alive : {switched_off(local_tool(dead_port)), local_tool(tool.port()), corporate()}) {
    const std::string before = put(alive);
    EXPECT_FALSE(switch_off_dead_local_proxy()) << before;
    EXPECT_EQ(outside_view(), before);
  }
  EXPECT_EQ(told.size(), 1u);

  for (const auto& [users_port, taken_port] : {std::pair{dead_port, 2080}, std::pair{tool.port(), tool.port()}}) {
    told.clear();
    put(local_tool(users_port));
    // The whole setting as it reads now (on Windows a PAC address written earlier stays beside it).
    const auto users = read_proxy_setting();
    ASSERT_TRUE(users);
    ASSERT_TRUE(take_system_proxy(taken_port));
    ASSERT_TRUE(record());
    EXPECT_EQ(record()->user, switched_off(*users));
    EXPECT_EQ(told, std::vector<std::string>{"127.0.0.1:" + std::to_string(users_port)});
    ASSERT_TRUE(release_system_proxy());
    EXPECT_EQ(read_system_proxy().first, 0);
  }
}

// The user changed the proxy while it was ours: their change stays, and what this program took
// (the server, the bypass list, the PAC address on Windows; the hosts on GNOME) comes back where
// the user did not set it again.
TEST_F(KeptProxyFile, WhatWeTookComesBackWhenTheUserChangedTheProxy) {
#ifdef _WIN32
  const std::vector<std::pair<std::string, std::optional<std::string>>> own_server = {{"ProxyServer", "own.example:1"}};
  const ProxySetting with_own_server = with(corporate(), {{"ProxyServer", "own.example:1"}});
#else
  const std::vector<std::pair<std::string, std::optional<std::string>>> own_server = {{"http.host", "own.example"},
                                                                                      {"http.port", "1"}};
  const ProxySetting with_own_server = with(corporate(), {{"http.host", "own.example"}, {"http.port", "1"}});
#endif
  struct Case {
    const char* what;
    std::function<void()> change;
    ProxySetting after;
  };
  const Case cases[] = {
      {"switched off", [] { ASSERT_TRUE(set_system_proxy(false, 0)); }, corporate(false)},
      {"an own server", [&] { ASSERT_TRUE(detail::write_proxy_values(own_server)); }, with_own_server},
  };
  for (const Case& c : cases) {
    put(corporate());
    ASSERT_TRUE(take_system_proxy(2080));
    c.change();
    ASSERT_TRUE(release_system_proxy()) << c.what;
    const std::string seen = outside_view();
    EXPECT_EQ(seen, put(c.after)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(kept)) << c.what;
  }
}

// The guard releases only what its own client switched on: a client started right after (its
// record in the kept file) keeps its proxy. Once its client is gone, it gives the setting back.
TEST_F(KeptProxyFile, TheGuardReleasesOnlyItsOwnClientsProxy) {
  const std::string before = put(corporate());
  ASSERT_TRUE(take_system_proxy(2080));
  EXPECT_EQ(guard_main("2147483000", path_to_utf8(kept).c_str()), 0);
  EXPECT_TRUE(system_proxy_is_ours());
  EXPECT_TRUE(std::filesystem::exists(kept));
  ASSERT_TRUE(release_system_proxy());

  test::TempDir work("guard");
  const auto pidfile = work.path() / "pid";
  ASSERT_TRUE(spawn_detached(
      {executable_path(), "--child-kept-hold", path_to_utf8(kept), "2081", path_to_utf8(pidfile)}, work.str()));
  std::optional<ProcessId> pid;
  for (int i = 0; i < 1500 && !pid; ++i, sleep_ms(20)) {
    auto text = read_file(pidfile);
    if (text && *text) pid = parse_process_id(**text);
  }
  ASSERT_TRUE(pid);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->owner, *pid);
  ASSERT_TRUE(spawn_detached({executable_path(), GUARD_SWITCH, std::to_string(*pid), path_to_utf8(kept)}, work.str()));
  ASSERT_TRUE(kill_process(*pid));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((outside_view() != before || std::filesystem::exists(kept)) && std::chrono::steady_clock::now() < deadline)
    sleep_ms(50);
  EXPECT_EQ(outside_view(), before);
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// Something else under the kept file's name: never waited on, never read as a record.
TEST_F(KeptProxyFile, AKeptNameThatIsNoFileOfOursIsIgnored) {
  const std::string before = put(local_tool(tool.port()));
  // Oversized: a record followed by padding past the cap.
  std::string big = format_kept_proxy({current_process_id(), "127.0.0.1:8888", corporate()});
  big += std::string(MAX_KEPT_BYTES, 'x') + "=y\n";
  ASSERT_TRUE(replace_file(kept, big));
  ASSERT_TRUE(release_system_proxy());
  EXPECT_EQ(outside_view(), before);
#ifndef _WIN32
  std::filesystem::remove(kept);
  ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0);
  auto released = std::async(std::launch::async, [] { return release_system_proxy().ok(); });
  ASSERT_EQ(released.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_TRUE(released.get());
  EXPECT_EQ(outside_view(), before);
  auto taken = std::async(std::launch::async, [] { return take_system_proxy(2080).ok(); });
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "blocked on a FIFO";
  EXPECT_TRUE(taken.get());
  ASSERT_TRUE(release_system_proxy());
  EXPECT_EQ(outside_view(), before);
#endif
}

// A fault in the client: the fault path gives the kept setting back when connected, and leaves the
// user's proxy alone when not.
TEST_F(KeptProxyFile, TheFaultPathGivesTheKeptSettingBack) {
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
