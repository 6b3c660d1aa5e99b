#pragma once
// The per-user system proxy: on Windows the Internet Settings values in the registry, on Linux the
// GNOME proxy settings (org.gnome.system.proxy). Every part of the program that touches the system
// proxy goes through these four functions.
//
// Threading: any thread, any process (the guard uses them too). They hold no state and take no lock;
// concurrent writers only ever write the same two states and the last write wins.
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace orvane {

// HKEY_CURRENT_USER\<INTERNET_SETTINGS> holds ProxyEnable, ProxyServer and ProxyOverride.
inline constexpr const char* INTERNET_SETTINGS =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Written as ProxyOverride (Windows) or, split at ';', as ignore-hosts (GNOME) when switching on.
inline constexpr const char* PROXY_BYPASS_LIST =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>";

// Switching on points the system proxy at 127.0.0.1:port with the bypass list; switching off only
// clears the enable flag and leaves server and bypass list as they are. Reports a failure to open or
// write the settings; never throws. After successful writes running programs are told.
Status set_system_proxy(bool enable, int port);

// (enable, server). Never fails: whatever cannot be read counts as 0 or "".
std::pair<int, std::string> read_system_proxy();

// True when the server text points at the local host: after lower-casing and removing every blank
// it contains "127.0.0.1" or "localhost", or begins with "127.".
bool is_local_proxy(std::string_view server);

// Tells running programs that the Internet Settings changed (WM_SETTINGCHANGE broadcast on
// Windows; nothing to do on Linux, where the settings store notifies by itself).
void _notify_internet_settings_changed();

}  // namespace orvane
