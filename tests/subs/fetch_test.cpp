// The direct subscription download against local HTTP and HTTPS servers.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "common/redact.h"
#include "local_http_server.h"
#include "net/http_client.h"
#include "nodes/subscription_text.h"
#include "platform/download_proxy.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "subs/sub_download.h"
#include "support/test_env.h"
#include "support/test_support.h"

namespace orvane {
namespace {

using test::LocalHttpServer;
using test::Reply;
using test::SeenRequest;

// The message of the SubError that fetching `url` throws; "" when it succeeds.
std::string fetch_error(const std::string& url, FetchOptions options = {}) {
  try {
    fetch_subscription(url, options);
  } catch (const SubError& e) {
    return e.what();
  }
  return {};
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(FetchSubscription, RefusesAddressesThatAreNotHttp) {
  const struct {
    const char* url;
    const char* message;
  } cases[] = {
      {"", "订阅地址为空"},
      {" \t\n", "订阅地址为空"},
      {"ftp://example.com/sub", "订阅地址必须以 http:// 或 https:// 开头"},
      {"HTTP://example.com/sub", "订阅地址必须以 http:// 或 https:// 开头"},
      {"example.com/sub", "订阅地址必须以 http:// 或 https:// 开头"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_error(c.url), c.message) << "url: " << c.url;
}

TEST(FetchSubscription, MapsErrorStatusesToMessages) {
  LocalHttpServer server(true, [](const SeenRequest& r) {
    Reply reply;
    reply.status = std::stoi(r.target.substr(1));
    reply.body = "nope";
    return reply;
  });
  const struct {
    int status;
    const char* message;
  } cases[] = {
      {400, "订阅地址返回错误(400)：地址无效、需要授权或被拒绝"},
      {401, "订阅地址返回错误(401)：地址无效、需要授权或被拒绝"},
      {403, "订阅地址返回错误(403)：地址无效、需要授权或被拒绝"},
      {404, "订阅地址不存在(404)，请检查链接"},
      {500, "订阅下载失败：HTTP 500"},
      {503, "订阅下载失败：HTTP 503"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch_error(server.url("/" + std::to_string(c.status))), c.message) << "status " << c.status;
}

TEST(FetchSubscription, SendsUserAgentAndDecodesTheBody) {
  const std::string gbk = "\xC8\xFD\xBA\xCF\xD2\xBB";  // "三合一" in GBK: not UTF-8
  LocalHttpServer server(true, [&](const SeenRequest& r) {
    Reply reply;
    if (r.target == "/bom") reply.body = "\xEF\xBB\xBFvless://a@b:1#节点";
    if (r.target == "/gbk") reply.body = gbk;
    if (r.target == "/headers") {
      reply.headers = {{"Subscription-Userinfo", "upload=1; download=2"},
                       {"X-Twice", "first"},
                       {"x-twice", "second"},
                       {"profile-update-interval", "24"}};
      reply.body = "ok";
    }
    return reply;
  });

  const FetchResult bom = fetch_subscription(server.url("/bom"));
  EXPECT_EQ(bom.text, "vless://a@b:1#节点");
  const FetchResult latin = fetch_subscription(server.url("/gbk"));
  EXPECT_EQ(latin.text, "\xC3\x88\xC3\xBD\xC2\xBA\xC3\x8F\xC3\x92\xC2\xBB");  // each byte one character

  const FetchResult h = fetch_subscription(server.url("/headers"), "custom-ua/1.0");
  const ResponseHeaders& headers = h.headers;
  auto value = [&](const std::string& name) -> std::string {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "<absent>";
  };
  EXPECT_EQ(value("Subscription-Userinfo"), "upload=1; download=2");  // capitals as the server wrote them
  EXPECT_EQ(value("x-twice"), "second");                              // the last value wins
  EXPECT_EQ(value("X-Twice"), "<absent>");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("User-Agent"), DEFAULT_UA);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[2].header("User-Agent"), "custom-ua/1.0");
}

TEST(FetchSubscription, FollowsRedirectsAndStopsARedirectLoop) {
  LocalHttpServer final_tls(true, [](const SeenRequest&) {
    Reply r;
    r.body = "trojan://pw@host:443#final";
    return r;
  });
  LocalHttpServer plain(false, [&](const SeenRequest& r) {
    Reply reply;
    reply.status = 302;
    if (r.target == "/up") reply.headers = {{"Location", final_tls.url("/final")}};
    if (r.target == "/final") {
      reply.status = 200;
      reply.body = "trojan://pw@host:443#plain";
    }
    return reply;
  });
  LocalHttpServer server(true, [&](const SeenRequest& r) {
    Reply reply;
    reply.status = 302;
    if (r.target == "/a") reply.headers = {{"Location", "/b"}};
    if (r.target == "/b") reply.headers = {{"Location", final_tls.url("/final")}};
    if (r.target == "/down") reply.headers = {{"Location", plain.url("/final")}};
    if (r.target == "/ftp") reply.headers = {{"Location", "ftp://127.0.0.1/sub"}};
    if (r.target == "/loop") reply.headers = {{"Location", "/loop"}};
    return reply;
  });
  EXPECT_EQ(fetch_subscription(server.url("/a")).text, "trojan://pw@host:443#final");
  // From plain http up to https is fine.
  EXPECT_EQ(fetch_subscription(plain.url("/up")).text, "trojan://pw@host:443#final");

  // From https down to plain http: refused before anything is asked of the plain server (the
  // nodes' passwords would travel in clear text and could be swapped on the way).
  EXPECT_EQ(fetch_error(server.url("/down")),
            "订阅地址从 https 跳转到了不加密的 http，已拒绝：节点密码会以明文传输，也可能被途中篡改");
  EXPECT_EQ(plain.requests().size(), 1u) << "the plain server was asked after a downgrade";
  EXPECT_EQ(fetch_error(server.url("/ftp")), "下载失败：订阅地址跳转到了不支持的地址");

  const std::string loop = fetch_error(server.url("/loop"));
  EXPECT_TRUE(starts_with(loop, "下载失败：")) << loop;
  std::size_t loop_requests = 0;
  for (const auto& r : server.requests()) loop_requests += r.target == "/loop";
  EXPECT_EQ(loop_requests, static_cast<std::size_t>(MAX_SUBSCRIPTION_REDIRECTS) + 1);
}

// A server that sends a byte now and then never trips the wait for data: the whole download has a
// deadline of its own, and the worker is free again once it passes.
TEST(FetchSubscription, ATrickleEndsAtTheWholeDownloadDeadline) {
  LocalHttpServer trickle(true, [](const SeenRequest&) {
    Reply r;
    r.trickle_ms = 300;
    return r;
  });
  FetchOptions options;
  options.timeout_s = 2;   // each byte comes well within it
  options.deadline_s = 3;  // the whole download
  auto fetched = std::async(std::launch::async, [&] { return fetch_error(trickle.url("/sub"), options); });
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "held past the deadline";
  EXPECT_EQ(fetched.get(), "下载超时：3 秒内未下载完");
}

TEST(FetchSubscription, ConnectionAndTransferFailures) {
  // Nothing listens on a port that was free a moment ago.
  const int dead = _free_tcp_port();
  const std::string refused = fetch_error("http://127.0.0.1:" + std::to_string(dead) + "/sub");
  EXPECT_TRUE(starts_with(refused, "网络连不上：")) << refused;

  // A body that stops half-way fails after the time-out on waiting for data.
  LocalHttpServer stalled(true, [](const SeenRequest&) {
    Reply r;
    r.stall = true;
    r.body = "vless://a@b:1#first-half";
    return r;
  });
  FetchOptions quick;
  quick.timeout_s = 1;
  const std::string stall = fetch_error(stalled.url("/sub"), quick);
  EXPECT_TRUE(starts_with(stall, "下载失败：")) << stall;
}

// A certificate that the trusted roots do not vouch for is a failed connection, and the request
// (with whatever token its address carries) never reaches that server.
TEST(FetchSubscription, AnUntrustedCertificateIsAFailedConnection) {
  LocalHttpServer server(true, [](const SeenRequest&) {
    Reply r;
    r.body = "vless://a@b:1#untrusted";
    return r;
  });
  net::_set_ca_file_for_tests("");
  const std::string untrusted = fetch_error(server.url("/sub?token=abc"));
  net::_set_ca_file_for_tests(test::test_ca_file());
  EXPECT_TRUE(starts_with(untrusted, "网络连不上：")) << untrusted;
  EXPECT_TRUE(server.requests().empty()) << "the request went to a server whose certificate was not checked";
}

TEST(FetchSubscription, EndlessBodyStopsAtTheCap) {
  LocalHttpServer server(true, [](const SeenRequest&) {
    Reply r;
    r.endless = true;
    return r;
  });
  const std::string error = fetch_error(server.url("/endless"));
  EXPECT_EQ(error, "下载失败：回复过大（超过 32 MB）");

  // A declared length over the cap is refused before the body is read.
  LocalHttpServer declared(true, [](const SeenRequest&) {
    Reply r;
    r.headers = {{"Content-Length", std::to_string(MAX_SUBSCRIPTION_BODY + 1)}};
    r.stall = true;
    return r;
  });
  EXPECT_EQ(fetch_error(declared.url("/big")), "下载失败：回复过大（超过 32 MB）");
}

TEST(HttpClient, TruncatedBodyKeepsTheStatus) {
  // The connectivity check reads at most 32 bytes: a longer "200" answer still counts.
  LocalHttpServer server(true, [](const SeenRequest&) {
    Reply r;
    r.body = std::string(100000, 'b');
    return r;
  });
  net::Request request;
  request.url = server.url("/generate_204");
  request.max_body = 32;
  request.truncate_body = true;
  const auto response = net::perform(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), 32u);
}

TEST(FetchSubscription, TokensNeverAppearInMessages) {
  const std::string token = "tok3n-S3CRET-value";
  LocalHttpServer server(true, [](const SeenRequest&) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", "/loop?again=1"}};
    return r;
  });
  const int dead = _free_tcp_port();
  const std::vector<std::string> urls = {
      server.url("/sub?token=" + token),                                        // redirect loop
      "https://user:" + token + "@127.0.0.1:" + std::to_string(dead) + "/sub",  // refused
      "http://127.0.0.1:" + std::to_string(dead) + "/sub#" + token,
  };
  for (const auto& url : urls) {
    FetchOptions quick;
    quick.timeout_s = 2;
    const std::string error = fetch_error(url, quick);
    EXPECT_FALSE(error.empty()) << redact_url(url);
    EXPECT_EQ(error.find(token), std::string::npos) << error;
  }
}

TEST(Redaction, KeepsSchemeHostPortAndPathOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pw@sub.example.com:8443/api/v1/sub?token=abc#frag", "https://sub.example.com:8443/api/v1/sub"},
      {"http://host/path", "http://host/path"},
      {"https://host?token=abc", "https://host"},
      {"https://a@b@host/x", "https://host/x"},
      {"host.example/p?q=1", "host.example/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;

  const std::string url = "https://me:hunter22@sub.example.com/s?token=abcdef&x=1";
  const std::string text = "Failed after redirect to https://sub.example.com/s?token=abcdef: token abcdef, pw hunter22";
  EXPECT_EQ(redact_text(text, url), "Failed after redirect to https://sub.example.com/s: token ***, pw ***");
}

TEST(DownloadProxy, TheProgramsOwnSwitchIsUsedForDownloads) {
  // The system proxy as the program's own switch writes it wins over the environment. Switched
  // off, Linux falls back on the proxy variables; Windows programs do not read them.
  test::set_env("https_proxy", "proxy.corp.example:8080");
  ASSERT_TRUE(set_system_proxy(true, 3128));
  const DownloadProxy manual = system_download_proxy("https");
  EXPECT_EQ(manual.proxy, "http://127.0.0.1:3128");
#ifdef _WIN32
  // The bypass list in libcurl's form ("172.2*" has none and is left out).
  EXPECT_EQ(manual.no_proxy,
            "localhost,127.0.0.0/8,10.0.0.0/8,172.16.0.0/16,172.17.0.0/16,172.18.0.0/16,172.19.0.0/16,"
            "172.30.0.0/16,172.31.0.0/16,192.168.0.0/16");
#else
  EXPECT_EQ(manual.no_proxy, "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
#endif
  ASSERT_TRUE(set_system_proxy(false, 0));
#ifdef _WIN32
  EXPECT_EQ(system_download_proxy("https").proxy, "");
#else
  EXPECT_EQ(system_download_proxy("https").proxy, "http://proxy.corp.example:8080");
#endif
  EXPECT_EQ(system_download_proxy("http").proxy, "");
  test::unset_env("https_proxy");
}

TEST(SubscriptionNodes, ParsingStopsAtTheNodeLimit) {
  std::string links, yaml = "proxies:\n", json = R"({"outbounds":[)";
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    links += "trojan://pw@h" + n + ".example:443#n" + n + "\n";
    yaml += "  - {name: n" + n + ", type: trojan, server: h" + n + ".example, port: 443, password: pw}\n";
    json += std::string(i ? "," : "") + R"({"type":"trojan","tag":"n)" + n + R"(","server":"h)" + n +
            R"(.example","server_port":443,"password":"pw"})";
  }
  json += "]}";
  for (const std::string& text : {links, yaml, json}) {
    const ParsedNodes capped = parse_subscription_nodes(text, 3);
    EXPECT_TRUE(capped.over_limit) << text;
    EXPECT_EQ(capped.nodes.size(), 3u) << text;
    const ParsedNodes all = parse_subscription_nodes(text, 5);
    EXPECT_FALSE(all.over_limit) << text;
    EXPECT_EQ(all.nodes.size(), 5u) << text;
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

TEST(OrvaneNodesFetch, PrintsTheNodesOrTheMessage) {
  test::LocalHttpServer server(false, [](const test::SeenRequest& r) {
    test::Reply reply;
    if (r.target.rfind("/sub", 0) == 0)
      reply.body = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
    else
      reply.status = 404;
    return reply;
  });
  const std::string tool = test::path_utf8(test::bin_dir() / "orvane-nodes");
  auto run = [&](const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(tool), args);
    EXPECT_TRUE(p.waitForFinished(20000));
    return std::make_tuple(p.exitCode(), p.readAllStandardOutput().toStdString(),
                           p.readAllStandardError().toStdString());
  };
  const auto [ok_code, ok_out, ok_err] = run({QStringLiteral("--fetch"), QString::fromStdString(server.url("/sub")),
                                              QStringLiteral("--ua"), QStringLiteral("probe/1")});
  EXPECT_EQ(ok_code, 0) << ok_err;
  EXPECT_EQ(std::count(ok_out.begin(), ok_out.end(), '\n'), 2) << ok_out;
  EXPECT_NE(ok_out.find("\"name\":\"B\""), std::string::npos) << ok_out;
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "probe/1");

  const auto [bad_code, bad_out, bad_err] =
      run({QStringLiteral("--fetch"), QString::fromStdString(server.url("/gone?token=Secret-77"))});
  EXPECT_EQ(bad_code, 1);
  EXPECT_EQ(bad_out, "");
  EXPECT_EQ(bad_err, "订阅地址不存在(404)，请检查链接\n");
}

}  // namespace
}  // namespace orvane
