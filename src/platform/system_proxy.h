#pragma once
// The per-user system proxy: on Windows the Internet Settings values in the registry, on Linux the
// GNOME proxy settings (org.gnome.system.proxy). Every part of the program that touches the system
// proxy goes through these four functions.
//
// Threading: any thread, any process (the guard uses them too). They hold no state and take no lock;
// concurrent writers only ever write the same two states and the last write wins.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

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

// set_system_proxy(false, 0) with its failure ignored: the switch-off of every recovery step
// (quit, log-off, the guard, start-up). Never throws.
void switch_system_proxy_off() noexcept;

// Waits until every broadcast asked for so far has been sent, at most `timeout`. True when none
// is pending. For the way out (after the event loop, the guard before it ends): a process that
// exits first may leave programs with the old settings. Any thread; never call it from a window
// procedure or the UI thread while the window exists (the broadcast waits for that thread).
bool wait_for_proxy_notifications(std::chrono::milliseconds timeout);

// (enable, server). Never fails: whatever cannot be read counts as 0 or "".
std::pair<int, std::string> read_system_proxy();

// True when the server text points at the local host: after lower-casing and removing every blank
// it contains "127.0.0.1" or "localhost", or begins with "127.".
bool is_local_proxy(std::string_view server);

// Tells running programs that the Internet Settings changed (WM_SETTINGCHANGE broadcast on
// Windows; nothing to do on Linux, where the settings store notifies by itself). Blocks for as long
// as the broadcast takes: set_system_proxy runs it on its worker thread.
void _notify_internet_settings_changed();

namespace detail {
// Hands one broadcast to the worker thread (started on first use). Any thread.
void request_proxy_notification();
}  // namespace detail

}  // namespace orvane
