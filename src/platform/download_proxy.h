#pragma once
// The proxy that downloads made "under the system's proxy settings" go through: on Windows the
// per-user Internet Settings proxy (through WinHTTP's view of it), on Linux the GNOME proxy
// settings in manual mode, else the usual proxy environment variables.
//
// Threading: any thread; no state. Standard C++ only.
#include <string>
#include <string_view>

namespace orvane {

struct DownloadProxy {
  std::string proxy;     // "http://host:port", "socks5h://host:port"; empty: straight to the server
  std::string no_proxy;  // hosts that bypass it, comma-separated in libcurl's NOPROXY form
};

// The proxy for an address of `scheme` ("http" or "https"). Automatic configuration (PAC scripts,
// WPAD) is not evaluated: it counts as no proxy.
DownloadProxy system_download_proxy(std::string_view scheme);

// Building blocks, shared by the platforms and tested everywhere.
namespace detail {

// The proxy for `scheme` from a Windows proxy server list: "host:port" for every scheme, or
// "http=h1:p1;https=h2:p2;socks=h3:p3" per scheme (a socks entry serves when the scheme has none).
// The result carries the URL scheme of the proxy ("http://", "socks4a://"); empty when none fits.
std::string _proxy_for_scheme(std::string_view server_list, std::string_view scheme);

// A bypass list ("localhost;127.*;*.corp;<local>", entries separated by ';', ',' or blanks) in
// libcurl's NOPROXY form: "*.corp" and ".corp" become ".corp", numeric wildcards "10.*" and
// "172.16.*" become address ranges (10.0.0.0/8, 172.16.0.0/16), "<local>" is left out (libcurl
// cannot express it), other entries stay.
std::string _no_proxy_list(std::string_view bypass);

}  // namespace detail

}  // namespace orvane
