#pragma once
// The per-user system proxy: on Windows the Internet Settings values in the registry, on Linux the
// GNOME proxy settings (org.gnome.system.proxy). Every part of the program that touches the system
// proxy goes through these functions.
//
// Ownership: the program owns the system proxy only while it is connected. take_system_proxy keeps
// the user's own setting in a small file of the data folder before it points the proxy at us;
// release_system_proxy (and switch_system_proxy_off, every recovery step's call) puts that setting
// back, switches a proxy of ours off when nothing was kept, and leaves any proxy that is not ours
// alone.
//
// Threading: any thread, any process (the guard uses them too). set_system_proxy and
// read_system_proxy hold no state and take no lock; concurrent writers only ever write the same two
// states and the last write wins. take/release serialise on one process-wide lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace orvane {

// HKEY_CURRENT_USER\<INTERNET_SETTINGS> holds ProxyEnable, ProxyServer and ProxyOverride.
inline constexpr const char* INTERNET_SETTINGS = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Written as ProxyOverride (Windows) when switching on.
inline constexpr const char* PROXY_BYPASS_LIST =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>";

// The same bypass in GNOME's ignore-hosts syntax (written when switching on under Linux): the
// Windows wildcards become address ranges, "<local>" (host names without a dot) keeps its spelling,
// which GNOME's proxy readers share, and the IPv6 loopback that GNOME's default list holds (and that
// Windows bypasses by itself) stays in. 172.16.0.0/12 is the private range 172.16-172.31 that the
// Windows entries 172.16.* to 172.31.* aim at.
inline constexpr const char* GNOME_IGNORE_HOSTS[] = {
    "localhost", "127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "<local>",
};

// Switching on points the system proxy at 127.0.0.1:port with the bypass list; switching off only
// clears the enable flag and leaves server and bypass list as they are. The enable flag is written
// last, so the proxy is never on with the old server or bypass list. Reports a failure to open or
// write the settings; never throws.
//
// After successful writes running programs are told (WM_SETTINGCHANGE on Windows). The broadcast
// can wait up to 4 s for each slow window, so it never runs on the caller's thread: it is handed
// to a worker thread of this module and set_system_proxy returns at once. Requests that pile up
// while one is being sent are sent once more after it. wait_for_proxy_notifications waits for them.
Status set_system_proxy(bool enable, int port);

// release_system_proxy with its failure ignored: the switch-off of every recovery step (quit,
// log-off, the guard, start-up). Never throws.
void switch_system_proxy_off() noexcept;

// Waits until every broadcast asked for so far has been sent, at most `timeout`. True when none
// is pending. For the way out (after the event loop, the guard before it ends): a process that
// exits first may leave programs with the old settings. Any thread; never call it from a window
// procedure or the UI thread while the window exists (the broadcast waits for that thread).
bool wait_for_proxy_notifications(std::chrono::milliseconds timeout);

// (enable, server). Never fails: whatever cannot be read counts as 0 or "".
std::pair<int, std::string> read_system_proxy();

// True when the server text points at the local host: after lower-casing and removing every blank
// it contains "127.0.0.1" or "localhost", or begins with "127.". Allocation-free.
bool is_local_proxy(std::string_view server) noexcept;

// A local proxy that serves no one: the proxy in effect is on, every server it names is on this
// machine (127.0.0.0/8, "localhost", "::1" or "[::1]", with a port; Windows' per-protocol form
// "http=…;https=…" and a "scheme://" prefix are read too) and nothing accepts a connection on any
// of their ports. Left by a client that crashed before it kept a record, or by a local tool that is
// gone, it leaves every program that follows the system proxy without web. A local proxy with a
// listener is the user's (a debugging proxy) and is never one. Gives the server text as the
// setting names it, or nothing.
std::optional<std::string> dead_local_proxy();

// Start-up: switches a dead local proxy off (as set_system_proxy(false) does) and tells the
// observer. The server it switched off, or nothing (also when switching off failed). Never throws.
std::optional<std::string> switch_off_dead_local_proxy() noexcept;

// Told of each dead local proxy that start-up or take_system_proxy switched off, with its server
// text, on the thread that switched it off (for the event log). Any thread; empty: nobody.
void set_dead_proxy_observer(std::function<void(const std::string& server)> observer);

// The servers of a proxy server text when every one of them is on this machine with a port:
// (host, port) pairs, the host without brackets ("::1"). Nothing otherwise.
std::optional<std::vector<std::pair<std::string, int>>> local_proxy_servers(std::string_view server);

// The proxy in effect is ours when it is exactly what this program wrote: enabled and pointing at
// "127.0.0.1:{port}" with the port recorded when it was switched on (in the kept file, so that a
// leftover of a crashed client is still recognised, or else in this process). Any other setting,
// a local debugging proxy on 127.0.0.1:8888 included, is the user's.
bool system_proxy_is_ours();

// The user's own proxy setting ----------------------------------------------------------------

// The whole per-user proxy setting as name/text pairs. Windows: "ProxyEnable" (decimal),
// "ProxyServer", "ProxyOverride" and "AutoConfigURL", each only when the registry has it. GNOME:
// "mode", "autoconfig-url", "ignore-hosts" (the entries joined by line feeds) and "http.host",
// "http.port", "https.host", "https.port", "socks.host", "socks.port".
struct ProxySetting {
  std::vector<std::pair<std::string, std::string>> values;
  // The text of `name`, or null when the setting has no such value.
  const std::string* find(std::string_view name) const;
  bool operator==(const ProxySetting&) const = default;
};

// Reads the whole setting in effect; fails when the settings cannot be opened.
Result<ProxySetting> read_proxy_setting();
// Writes a setting read by read_proxy_setting back, the enable flag (Windows) or the mode (GNOME)
// last. Values the setting lacks: Windows deletes ProxyServer and ProxyOverride and leaves
// AutoConfigURL as it is; GNOME leaves the key as it is.
Status write_proxy_setting(const ProxySetting& setting);

// The values this program writes when it switches the proxy on at `port`, besides the enable flag
// (Windows) or the mode (GNOME). A value without text (nullopt) is one it removes (Windows:
// AutoConfigURL, when a kept setting has one).
std::vector<std::pair<std::string, std::optional<std::string>>> proxy_values_of_ours(int port);

// The setting text of ProxySetting: a first line naming the format, then one "name=value" line per
// value with '\\', line feed and carriage return escaped as \\, \n and \r. parse gives nothing for
// a text that is not such a text.
std::string format_proxy_setting(const ProxySetting& setting);
std::optional<ProxySetting> parse_proxy_setting(std::string_view text);

// What the kept file records while the proxy is switched on: the client process that switched it
// on, the server it wrote ("127.0.0.1:2080"), and the user's setting it replaced.
struct KeptProxy {
  ProcessId owner = 0;
  std::string ours;
  ProxySetting user;
  bool operator==(const KeptProxy&) const = default;
};
// Its text: the first line naming the format, "owner={pid}", "ours={server}", then the user's
// setting's values as in format_proxy_setting. parse gives nothing for anything else.
std::string format_kept_proxy(const KeptProxy& kept);
std::optional<KeptProxy> parse_kept_proxy(std::string_view text);
// The kept file is a few hundred bytes; a larger one (or anything but a regular file) is not ours.
inline constexpr size_t MAX_KEPT_BYTES = 64 * 1024;

// The kept file's name in the data folder.
inline constexpr char KEPT_PROXY_FILE[] = "kept-proxy.txt";
// Where take_system_proxy keeps the user's setting for this process (the client: the data folder;
// the guard: its command line). Empty (the default): nothing is kept, release only switches a
// proxy of ours off. Set it before install_fatal_handler: the fault path is prepared with it.
void set_kept_proxy_file(const std::filesystem::path& file);
std::filesystem::path kept_proxy_file();

// The guard: release only what the client with this process id switched on. A kept file of any
// other owner belongs to a newer client and is left alone (0, the default: any owner).
void set_kept_proxy_owner(ProcessId owner);

// Connecting: records the owner (this process) and our server in the kept file together with the
// user's setting in effect (replacing a stale file; written private and durably; on a reconnect the
// setting kept before stays), then switches the proxy on as set_system_proxy does. A user's setting
// that is a dead local proxy, or that points at the very port being taken (a leftover of ours
// whose record was lost), is switched off first and kept switched off (the observer is told), so
// that a disconnect never brings it back. On Windows a PAC
// address (AutoConfigURL), which would take precedence over our proxy, is removed once it is kept.
// A setting that cannot be kept fails the call and the proxy stays as it was.
Status take_system_proxy(int port);

// Disconnecting and every recovery step: when the proxy in effect is ours, writes the kept setting
// back (or, with nothing kept, switches the proxy off). When the user changed the proxy while it
// was ours, their change stays, and each value this program wrote or removed that is still as it
// left it gets the user's kept value back. Then the kept file is removed (kept when writing it back
// failed; the proxy is switched off then).
Status release_system_proxy();

// Tells running programs that the Internet Settings changed (WM_SETTINGCHANGE broadcast on
// Windows; nothing to do on Linux, where the settings store notifies by itself). Blocks for as long
// as the broadcast takes: set_system_proxy runs it on its worker thread.
void _notify_internet_settings_changed();

namespace detail {
// set_system_proxy, after switching on: remembers the server as this process's own.
void note_proxy_written(int port);
// Hands one broadcast to the worker thread (started on first use). Any thread.
void request_proxy_notification();
// Windows: deletes AutoConfigURL (no broadcast). Linux: nothing (manual mode overrides the PAC).
Status remove_auto_config();
// Writes each value (nullopt: deletes it), never the enable flag or the mode. Settings thread rules
// as write_proxy_setting.
Status write_proxy_values(const std::vector<std::pair<std::string, std::optional<std::string>>>& values);
}  // namespace detail

}  // namespace orvane
