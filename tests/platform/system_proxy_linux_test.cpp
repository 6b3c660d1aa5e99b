// The GNOME backend against an isolated settings store: the keyfile backend in a temporary config
// folder, so the machine's own settings are never touched.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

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

// The entries of a GVariant string list as the gsettings tool prints it: ['a', 'b'] (our
// entries hold no quotes or commas).
std::vector<std::string> string_list(const std::string& printed) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = printed.find('\'', at)) != std::string::npos;) {
    const size_t end = printed.find('\'', at + 1);
    if (end == std::string::npos) break;
    out.push_back(printed.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

// An address of either family as 16 bytes (IPv4 as its IPv4-mapped form), or nothing.
std::optional<std::array<unsigned char, 16>> parse_address(const std::string& text, bool* v4 = nullptr) {
  std::array<unsigned char, 16> a{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &a4, 4);
    if (v4) *v4 = true;
    return a;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(a.data(), &a6, 16);
    if (v4) *v4 = false;
    return a;
  }
  return std::nullopt;
}

// GNOME's ignore-hosts rules, as GIO documents them for its proxy resolver, plus the "<local>"
// entry that GNOME's proxy libraries read as "any host name without a dot":
//  - "example.com", ".example.com", "*.example.com": that name and every name below it;
//  - an IPv4 or IPv6 address: that address only;
//  - "address/prefix": every address in that range;
//  - "host:port" forms (not used here) only for that port.
// Name entries apply to names only, address entries to addresses only.
bool gnome_bypasses(const std::vector<std::string>& ignore_hosts, const std::string& host) {
  const auto address = parse_address(host);
  for (const std::string& entry : ignore_hosts) {
    if (entry == "<local>") {
      if (!address && host.find('.') == std::string::npos) return true;
      continue;
    }
    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      bool v4 = false;
      const auto base = parse_address(entry.substr(0, slash), &v4);
      if (!base || !address) continue;
      int bits = std::stoi(entry.substr(slash + 1)) + (v4 ? 96 : 0);
      bool inside = true;
      for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if (((*address)[i] & mask) != ((*base)[i] & mask)) inside = false;
      }
      if (inside) return true;
      continue;
    }
    if (const auto exact = parse_address(entry)) {
      if (address && *exact == *address) return true;
      continue;
    }
    if (address) continue;
    std::string_view name = entry;
    if (name.rfind("*.", 0) == 0) name.remove_prefix(2);
    if (name.rfind('.', 0) == 0) name.remove_prefix(1);
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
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

  ASSERT_TRUE(set_system_proxy(false, 0));
  // Off leaves the host settings as they are, like the registry's ProxyServer.
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, std::string("127.0.0.1:2080")));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
}

TEST(LinuxSystemProxy, BypassedAddressesAreBypassedByAGnomeReader) {
  ASSERT_TRUE(set_system_proxy(true, 2080));
  const auto ignore = string_list(gsettings_get("org.gnome.system.proxy", "ignore-hosts"));
  ASSERT_FALSE(ignore.empty());
  struct Case {
    const char* host;
    bool bypassed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.20.5.5", true},
      {"172.31.255.254", true},
      {"192.168.1.10", true},
      {"printer", true},
      {"nas", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"11.0.0.1", false},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"example.com", false},
      {"proxy.corp.example", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gnome_bypasses(ignore, c.host), c.bypassed) << c.host;
}

TEST(LinuxSystemProxy, OffChangesOnlyTheMode) {
  const char* keys[][2] = {
      {"org.gnome.system.proxy", "autoconfig-url"}, {"org.gnome.system.proxy", "ignore-hosts"},
      {"org.gnome.system.proxy.http", "host"},      {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"},     {"org.gnome.system.proxy.https", "port"},
      {"org.gnome.system.proxy.socks", "host"},     {"org.gnome.system.proxy.socks", "port"},
      {"org.gnome.system.proxy.ftp", "host"},
  };
  test::shell("gsettings set org.gnome.system.proxy autoconfig-url 'http://proxy.corp.example/proxy.pac'");
  test::shell("gsettings set org.gnome.system.proxy ignore-hosts \"['*.corp.example', '10.0.0.0/8']\"");
  for (const char* child : {"http", "https", "socks", "ftp"}) {
    test::shell(std::string("gsettings set org.gnome.system.proxy.") + child + " host 'proxy.corp.example'");
    test::shell(std::string("gsettings set org.gnome.system.proxy.") + child + " port 3128");
  }
  for (const char* mode : {"'manual'", "'auto'"}) {
    test::shell(std::string("gsettings set org.gnome.system.proxy mode ") + mode);
    std::vector<std::string> before;
    for (const auto& k : keys) before.push_back(gsettings_get(k[0], k[1]));
    ASSERT_TRUE(set_system_proxy(false, 0));
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
    for (size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(gsettings_get(keys[i][0], keys[i][1]), before[i]) << mode << " " << keys[i][0] << " " << keys[i][1];
  }
  EXPECT_EQ(read_system_proxy(), std::make_pair(0, std::string("proxy.corp.example:3128")));
}

TEST(LinuxSystemProxy, MissingSchemaFailsClearlyAndReadsNothing) {
  const std::string out = test::shell("XDG_DATA_DIRS=/nonexistent GSETTINGS_SCHEMA_DIR=/nonexistent '" +
                                      executable_path() + "' --child-set-proxy 2080");
  EXPECT_EQ(out.rfind("fail|", 0), 0u) << out;
  // A Chinese sentence for the window, the technical detail after it.
  EXPECT_NE(out.find("系统没有 GNOME 代理设置（未安装 org.gnome.system.proxy）"), std::string::npos) << out;
  EXPECT_NE(out.find("|0|"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "0|") << out;
}

// The client's UI thread runs the default GLib main context (Qt's event loop does), while the
// switch runs on a worker and another process (the guard, the desktop) writes the store at the
// same moment. The reload of that outside write must never meet our write: each switch-on is what
// another program then reads, and the backend stays sound.
TEST(LinuxSystemProxy, OutsideWritesWhileAnEventLoopRunsNeverLoseOurs) {
  std::atomic<bool> stop{false};
  std::thread event_loop([&] {
    while (!stop.load()) g_main_context_iteration(nullptr, TRUE);
  });
  for (int i = 0; i < 12; ++i) {
    const int port = 3100 + i;
    const std::string outside = "gsettings set org.gnome.system.proxy.ftp host 'outside" + std::to_string(i) +
                                "' & gsettings set org.gnome.system.proxy mode 'none'; wait";
    std::thread writer([&] { test::shell(outside); });
    ASSERT_TRUE(set_system_proxy(true, port)) << i;
    writer.join();
    // Ours again after the outside write, then what everyone reads must be all of ours.
    ASSERT_TRUE(set_system_proxy(true, port)) << i;
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'") << i;
    for (const char* child : {"http", "https", "socks"}) {
      const std::string schema = std::string("org.gnome.system.proxy.") + child;
      EXPECT_EQ(gsettings_get(schema, "host"), "'127.0.0.1'") << child << " " << i;
      EXPECT_EQ(gsettings_get(schema, "port"), std::to_string(port)) << child << " " << i;
    }
  }
  stop.store(true);
  g_main_context_wakeup(nullptr);
  event_loop.join();
  ASSERT_TRUE(set_system_proxy(false, 0));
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
