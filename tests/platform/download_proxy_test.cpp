// The proxy that downloads use under the system's settings: the server list and bypass list
// readers everywhere, and on Windows the per-user Internet Settings as WinHTTP reports them.
#include <gtest/gtest.h>

#include <string>

#include "platform/download_proxy.h"
#include "platform/system_proxy.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane {
namespace {

TEST(DownloadProxy, ServerListPerScheme) {
  const struct {
    const char* list;
    const char* scheme;
    const char* proxy;
  } cases[] = {
      {"127.0.0.1:2080", "https", "http://127.0.0.1:2080"},
      {"http=proxy.corp.example:3128;https=secure.corp.example:3129", "https", "http://secure.corp.example:3129"},
      {"http=proxy.corp.example:3128;https=secure.corp.example:3129", "http", "http://proxy.corp.example:3128"},
      {"ftp=f.corp.example:21;socks=s.corp.example:1080", "https", "socks4a://s.corp.example:1080"},
      {"ftp=f.corp.example:21", "https", ""},
      {"", "http", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_proxy_for_scheme(c.list, c.scheme), c.proxy) << c.list;
}

TEST(DownloadProxy, BypassListInLibcurlForm) {
  EXPECT_EQ(detail::_no_proxy_list(PROXY_BYPASS_LIST),
            "localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/16,172.17.0.0/16,172.18.0.0/16,172.19.0.0/16,"
            "172.30.0.0/16,172.31.0.0/16,192.168.0.0/16");
  EXPECT_EQ(detail::_no_proxy_list("*.corp.example, intranet ;192.168.1.*"), ".corp.example,intranet,192.168.1.0/24");
}

#ifdef _WIN32
TEST(DownloadProxy, PerUserInternetSettings) {
  // The program's own switch writes these values; downloads then go through that proxy.
  ASSERT_TRUE(set_system_proxy(true, 23080));
  const DownloadProxy on = system_download_proxy("https");
  EXPECT_EQ(on.proxy, "http://127.0.0.1:23080");
  EXPECT_NE(on.no_proxy.find("127.0.0.0/8"), std::string::npos) << on.no_proxy;
  ASSERT_TRUE(set_system_proxy(false, 0));
  EXPECT_EQ(system_download_proxy("https").proxy, "");
}
#endif

}  // namespace
}  // namespace orvane
