// The running stand-in core end to end: the controller's statuses and bodies, delay tests through
// real outbounds, traffic through the mixed port via direct, a real SOCKS5 server and a real HTTP
// proxy with byte totals, selector switching, the urltest group, routing and the fault knobs.
#include <gtest/gtest.h>

#include <QTcpServer>

#include <algorithm>
#include <fstream>
#include <thread>

#include "standin_harness.h"

namespace orvane {
namespace {

using test::ojson;

const std::string k_secret = "5f7317dc6d5ecf35f5098fc4407379dd";
// Built from k_secret, so it has to stay below it: constants at namespace scope in one file are
// initialised from top to bottom.
const std::string k_auth = "Bearer " + k_secret;
const std::string k_check_url = "https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";

// Gives each test fresh ports and three local servers, but no core. A test body builds its own
// StandinCore from config(), often with extra environment values, and then talks to it through the
// helpers below. The core is a local of the test body, so it ends before the echo and proxy
// servers it connects to.
class StandinRun : public ::testing::Test {
 protected:
  // These are only numbers: nothing listens on either port until a core starts.
  // PortsInUseFailTheStartAsTheRealCoreDoes relies on that to occupy them first.
  int mixed = test::free_port();
  int api = test::free_port();
  test::EchoServer echo;
  // User and password here and on the next line have to match the "p-socks" and "p-http" entries
  // in outbounds(), or the proxies that check them refuse the core.
  test::SocksServer socks{"alice", "s0cks-pw"};
  test::HttpProxyServer http_proxy{"bob", "http-pw"};

  ojson outbounds() const {
    return ojson::array({
        ojson{{"type", "socks"},
              {"tag", "p-socks"},
              {"server", "127.0.0.1"},
              {"server_port", socks.port()},
              {"version", "5"},
              {"username", "alice"},
              {"password", "s0cks-pw"}},
        ojson{{"type", "http"},
              {"tag", "p-http"},
              {"server", "127.0.0.1"},
              {"server_port", http_proxy.port()},
              {"username", "bob"},
              {"password", "http-pw"}},
        ojson{{"type", "vmess"},
              {"tag", "p-dead"},
              {"server", "192.0.2.1"},
              {"server_port", 443},
              {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
              {"security", "auto"}},
        ojson{{"type", "direct"}, {"tag", "direct"}},
        ojson{{"type", "block"}, {"tag", "block"}},
        ojson{{"type", "urltest"},
              {"tag", "auto"},
              {"outbounds", {"p-dead", "p-socks"}},
              {"url", "https://www.gstatic.com/generate_204"},
              {"interval", "3m"},
              {"tolerance", 150},
              {"idle_timeout", "20m"}},
        ojson{{"type", "selector"},
              {"tag", "select"},
              {"outbounds", {"auto", "p-socks", "p-http", "p-dead", "direct"}},
              {"default", "direct"}},
    });
  }
  // Returns a new object on each call, so a test can change its copy before it starts a core.
  ojson config() const { return test::base_config(mixed, api, k_secret, outbounds()); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api) + path; }
  // Sends the correct authorization each time; the rows that test refusals call http_request
  // directly instead.
  test::HttpResult call(const std::string& method, const std::string& path, const std::string& body = {},
                        long timeout_ms = 10000) const {
    return test::http_request(method, url(path), k_auth, body, {}, timeout_ms);
  }
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // throwing at this point.
  ojson get_json(const std::string& path) const {
    const auto r = call("GET", path);
    return ojson::parse(r.body, nullptr, false);
  }
  // Upload first, download second. The controller adds these up over the life of the core, so
  // callers take the difference of two readings.
  std::pair<std::uint64_t, std::uint64_t> totals() const {
    const ojson c = get_json("/connections");
    return {c.value("uploadTotal", 0ull), c.value("downloadTotal", 0ull)};
  }
  // True only for status 204. A tag outside the group gets 400 and so returns false, which a test
  // can expect without ending.
  bool select(const std::string& tag) const {
    return call("PUT", "/proxies/select", ojson{{"name", tag}}.dump()).status == 204;
  }
  // With "socks5h" curl leaves name lookup to the proxy; with "http" a tunnel is opened by
  // CONNECT. The mixed port takes both on one number.
  std::string mixed_proxy(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(mixed); }
  // The chains of the open connections to the echo server.
  std::vector<ojson> echo_chains() const {
    std::vector<ojson> out;
    const ojson all = get_json("/connections");
    // The controller gives the destination port as text, so the echo port is turned into text to
    // compare. The filter drops connections to other targets.
    for (const auto& c : all["connections"])
      if (c["metadata"]["destinationPort"] == std::to_string(echo.port())) out.push_back(c["chains"]);
    return out;
  }
};

// All rows share one running core and run from top to bottom, so state carries over: the first
// accepted PUT leaves "p-socks" selected for the rows after it. The /connections row expects zero
// totals after several delay tests, so delay tests must not count as traffic. An unknown route
// without credentials gives 404 and not 401, so the route is looked up before the authorization.
TEST_F(StandinRun, ControllerStatusesBodiesAndContentTypes) {
  test::StandinCore core(config());
  ASSERT_TRUE(core.ready());
  const std::string json_type = "application/json";
  const std::string text_type = "text/plain; charset=utf-8";
  // "auth" is sent exactly as written, which lets rows try a wrong scheme or "bearer" in lower
  // case. An empty "type" means the reply must carry no content type.
  const struct Row {
    const char* method;
    std::string path;
    std::string auth;
    std::string body;
    long status;
    std::string reply;  // "*" for any body
    std::string type;
  } rows[] = {
      {"GET", "/version", "", "", 401, "{\"message\":\"Unauthorized\"}\n", json_type},
      {"GET", "/version", "Bearer wrong", "", 401, "{\"message\":\"Unauthorized\"}\n", json_type},
      {"GET", "/version", "bearer " + k_secret, "", 401, "{\"message\":\"Unauthorized\"}\n", json_type},
      {"GET", "/version", "Basic " + k_secret, "", 401, "{\"message\":\"Unauthorized\"}\n", json_type},
      {"GET", "/no/such/route", "", "", 404, "404 page not found\n", text_type},
      {"GET", "/", k_auth, "", 200, "{\"hello\":\"clash\"}\n", json_type},
      {"GET", "/version", k_auth, "", 200, "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.13.2\"}\n",
       json_type},
      {"GET", "/proxies", k_auth, "", 200, "*", text_type},
      {"GET", "/proxies/select", k_auth, "", 200, "*", text_type},
      {"GET", "/proxies/ghost", k_auth, "", 404, "{\"message\":\"Resource not found\"}\n", json_type},
      {"GET", "/proxies/GLOBAL", k_auth, "", 404, "{\"message\":\"Resource not found\"}\n", json_type},
      {"PUT", "/proxies/select", k_auth, "{\"name\":\"p-socks\"}", 204, "", ""},
      {"PUT", "/proxies/select", k_auth, "{\"name\":\"p-socks\",\"extra\":1}", 204, "", ""},
      {"PUT", "/proxies/select", k_auth, "", 400, "{\"message\":\"Body invalid\"}\n", json_type},
      {"PUT", "/proxies/select", k_auth, "[\"p-socks\"]", 400, "{\"message\":\"Body invalid\"}\n", json_type},
      {"PUT", "/proxies/auto", k_auth, "{\"name\":\"p-socks\"}", 400, "{\"message\":\"Must be a Selector\"}\n",
       json_type},
      {"PUT", "/proxies/p-socks", k_auth, "{\"name\":\"p-socks\"}", 400, "{\"message\":\"Must be a Selector\"}\n",
       json_type},
      {"PUT", "/proxies/select", k_auth, "{\"name\":\"ghost\"}", 400,
       "{\"message\":\"Selector update error: not found\"}\n", json_type},
      {"PUT", "/proxies/ghost", k_auth, "{\"name\":\"p-socks\"}", 404, "{\"message\":\"Resource not found\"}\n",
       json_type},
      {"GET", "/proxies/p-dead/delay?url=" + k_check_url + "&timeout=300", k_auth, "", 504,
       "{\"message\":\"Timeout\"}\n", json_type},
      {"GET", "/proxies/p-socks/delay?url=" + k_check_url + "&timeout=0", k_auth, "", 504,
       "{\"message\":\"Timeout\"}\n", json_type},
      {"GET", "/proxies/block/delay?url=" + k_check_url + "&timeout=2000", k_auth, "", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n", json_type},
      // no test server answers here: the request through a working outbound fails rather than times out
      {"GET", "/proxies/direct/delay?url=" + k_check_url + "&timeout=3000", k_auth, "", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n", json_type},
      {"GET", "/proxies/p-socks/delay?url=" + k_check_url, k_auth, "", 400, "{\"message\":\"Body invalid\"}\n",
       json_type},
      {"GET", "/proxies/p-socks/delay?timeout=5s", k_auth, "", 400, "{\"message\":\"Body invalid\"}\n", json_type},
      {"GET", "/proxies/p-socks/delay?timeout=40000", k_auth, "", 400, "{\"message\":\"Body invalid\"}\n", json_type},
      {"GET", "/proxies/ghost/delay?timeout=100", k_auth, "", 404, "{\"message\":\"Resource not found\"}\n", json_type},
      {"GET", "/connections", k_auth, "", 200,
       "{\"connections\":[],\"downloadTotal\":0,\"memory\":0,\"uploadTotal\":0}\n", json_type},
      {"DELETE", "/connections", k_auth, "", 204, "", ""},
  };
  for (const Row& row : rows) {
    // Names the failing request, since every row fails on the same lines below.
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " [" + row.auth + "] " + row.body);
    const auto r = test::http_request(row.method, url(row.path), row.auth, row.body);
    EXPECT_EQ(r.status, row.status);
    if (row.reply != "*") {
      EXPECT_EQ(r.body, row.reply);
    }
    EXPECT_EQ(r.content_type, row.type);
    // HTTP forbids a Content-Length header on a 204 reply, so even a length of zero would be wrong
    // here.
    if (row.status == 204) {
      EXPECT_FALSE(r.has_content_length);
    }
  }
}

// The raw text is looked at before parsing, because parsing would hide the spacing: a blank after
// the first colon and none after the one behind "GLOBAL".
TEST_F(StandinRun, ProxyListingShowsGroupsInConfigOrder) {
  test::StandinCore core(config());
  ASSERT_TRUE(core.ready());
  const auto raw = call("GET", "/proxies");
  EXPECT_EQ(raw.body.rfind("{\"proxies\": {\"GLOBAL\":", 0), 0u) << raw.body;
  const ojson proxies = ojson::parse(raw.body)["proxies"];
  std::vector<std::string> keys;
  // ojson keeps keys in the order they were read, so this list shows the order of the reply itself
  // and not an alphabetical one.
  for (auto it = proxies.begin(); it != proxies.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"GLOBAL", "p-socks", "p-http", "p-dead", "direct", "block", "auto", "select"}));
  // GLOBAL does not follow the configuration order: the final outbound "select" moves to the
  // front, the others keep their order, and "direct" and "block" are left out.
  EXPECT_EQ(proxies["GLOBAL"]["all"], ojson({"select", "p-socks", "p-http", "p-dead", "auto"}));
  // The controller has its own type names: "block" is reported as "Reject", "vmess" as "VMess" and
  // "urltest" as "URLTest".
  EXPECT_EQ(proxies["block"]["type"], "Reject");
  EXPECT_EQ(proxies["p-dead"]["type"], "VMess");
  // No switch has been made yet, so this is the selector's configured "default".
  EXPECT_EQ(proxies["select"]["now"], "direct");
  EXPECT_EQ(proxies["select"]["all"], ojson({"auto", "p-socks", "p-http", "p-dead", "direct"}));
  EXPECT_EQ(proxies["auto"]["type"], "URLTest");
  EXPECT_TRUE(proxies["p-socks"]["history"].is_array());

  // A tag that needs escaping in the path.
  EXPECT_EQ(ojson::parse(call("GET", "/proxies/p%2Dsocks").body)["name"], "p-socks");
}

// Crosses three members with the two ways a client can speak to the mixed port, so each outbound
// is fed from both inbound protocols.
TEST_F(StandinRun, TrafficThroughEachOutboundIsRelayedAndCounted) {
  test::StandinCore core(config());
  ASSERT_TRUE(core.ready());
  // 49152 + 7 = 49159 bytes. The number is odd, so it is no multiple of an even buffer size and
  // the last piece is a short one.
  const std::size_t n = 48 * 1024 + 7;
  const struct {
    const char* member;
    const char* inbound;  // how the client speaks to the mixed port
  } rows[] = {{"direct", "socks5h"}, {"direct", "http"},    {"p-socks", "socks5h"},
              {"p-socks", "http"},   {"p-http", "socks5h"}, {"p-http", "http"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.member) + " via " + row.inbound);
    ASSERT_TRUE(select(row.member));
    // The totals keep growing over the rows: the second row starts at 49159 and ends at 98318.
    // Only the difference belongs to this row.
    const auto before = totals();
    EXPECT_EQ(test::echo_through(mixed_proxy(row.inbound), echo.port(), n), n);
    const auto after = totals();
    EXPECT_EQ(after.first - before.first, n);
    EXPECT_EQ(after.second - before.second, n);
    // Opened after the second reading and closed at the end of the row. The finished echo
    // connection must be gone from the listing by now, as exactly one chain is expected below.
    test::Tunnel open(mixed_proxy(row.inbound), echo.port());
    ASSERT_TRUE(open.ok());
    // A chain starts with the outbound that makes the connection and ends with the group the route
    // named, for example "p-http", "select".
    EXPECT_EQ(echo_chains(), std::vector<ojson>{ojson({row.member, "select"})});
  }
  // Plain HTTP forwarding (not CONNECT): the stand-in's own controller as the web server.
  ASSERT_TRUE(select("p-http"));
  // The authorization header has to come through the mixed port and the HTTP proxy unchanged, or
  // the controller would answer 401.
  const auto r = test::http_request("GET", url("/version"), k_auth, {}, mixed_proxy("http"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.13.2\"}\n");
  // The log names each connection on standard output.
  const std::string out = core.process().out();
  EXPECT_NE(out.find("inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:" + std::to_string(mixed)),
            std::string::npos);
  EXPECT_NE(out.find("outbound/socks[p-socks]: outbound connection to 127.0.0.1:" + std::to_string(echo.port())),
            std::string::npos);
  // The SOCKS5 password was used for the "p-socks" rows, yet it must not show up in the log.
  EXPECT_EQ(out.find("s0cks-pw"), std::string::npos);
}

TEST_F(StandinRun, SelectorSwitchChangesThePathOfTheNextConnection) {
  test::StandinCore core(config());
  ASSERT_TRUE(core.ready());
  ASSERT_TRUE(select("p-socks"));
  // Stays open across both switches below, so its chain can be compared with that of a newer
  // connection at the end.
  test::Tunnel earlier(mixed_proxy("socks5h"), echo.port());
  ASSERT_TRUE(earlier.ok());

  EXPECT_FALSE(select("block"));  // not a member: refused, nothing changes
  EXPECT_EQ(ojson::parse(call("GET", "/proxies/select").body)["now"], "p-socks");
  ASSERT_TRUE(select("p-dead"));
  EXPECT_EQ(ojson::parse(call("GET", "/proxies/select").body)["now"], "p-dead");
  // The client waits up to 8000 ms, and the log is read right after. The core therefore has to
  // give up dialling within that time for the "i/o timeout" line to be there.
  EXPECT_EQ(test::echo_through(mixed_proxy("http"), echo.port(), 100, 8000), 0u);
  EXPECT_NE(core.process().out().find("\x1b[31mERROR\x1b[0m ["), std::string::npos);  // a failure is logged
  EXPECT_NE(core.process().out().find("connection: open connection to 127.0.0.1:" + std::to_string(echo.port()) +
                                      " using outbound/vmess[p-dead]: dial tcp 192.0.2.1:443: i/o timeout"),
            std::string::npos);
  ASSERT_TRUE(select("p-http"));
  test::Tunnel later(mixed_proxy("socks5h"), echo.port());
  ASSERT_TRUE(later.ok());
  // The open connection keeps its path; the new one takes the new member.
  auto chains = echo_chains();
  // The test does not depend on the order in which the controller lists connections; sorted, the
  // "p-http" chain comes before the "p-socks" one.
  std::sort(chains.begin(), chains.end());
  EXPECT_EQ(chains, (std::vector<ojson>{ojson({"p-http", "select"}), ojson({"p-socks", "select"})}));
}

TEST_F(StandinRun, PrivateAddressRuleGoesDirectWhateverTheSelectorHolds) {
  ojson cfg = config();
  cfg["route"]["rules"].push_back(ojson{{"ip_is_private", true}, {"outbound", "direct"}});
  // Index 6 is "select", counting from zero in outbounds(); the number has to follow when entries
  // are added or moved there. With "p-dead" as default, traffic the rule does not catch would fail
  // instead of passing by luck.
  cfg["outbounds"][6]["default"] = "p-dead";
  test::StandinCore core(cfg);
  ASSERT_TRUE(core.ready());
  EXPECT_EQ(test::echo_through(mixed_proxy("socks5h"), echo.port(), 1000), 1000u);
  test::Tunnel open(mixed_proxy("http"), echo.port());
  ASSERT_TRUE(open.ok());
  // The rule names the outbound itself, so no group appears in the chain.
  EXPECT_EQ(echo_chains(), std::vector<ojson>{ojson({"direct"})});
}

TEST_F(StandinRun, DelayTestsThroughEachOutboundReachTheMappedCheckServer) {
  test::HttpsServer check_server;
  test::StandinCore core(config(),
                         {{"STANDIN_HOST_MAP", "www.gstatic.com:443=127.0.0.1:" + std::to_string(check_server.port())},
                          {"STANDIN_CA_FILE", test::path_utf8(test::standin_fixture("test-server.pem"))}});
  ASSERT_TRUE(core.ready());
  ASSERT_TRUE(select("p-http"));
  // "select" is tested through "p-http", the member chosen just above, so a group's delay goes
  // through its current member.
  for (const char* tag : {"direct", "p-socks", "p-http", "select"}) {
    SCOPED_TRACE(tag);
    const int served = check_server.served();
    const auto r = call("GET", std::string("/proxies/") + tag + "/delay?url=" + k_check_url + "&timeout=5000");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson reply = ojson::parse(r.body);
    // A local answer can take less than a millisecond, but the reported delay still has to be
    // above zero.
    EXPECT_GT(reply["delay"].get<int>(), 0);
    EXPECT_GT(check_server.served(), served);  // (the urltest group may test at the same time)
    // The result becomes the outbound's history (a group shows its member's).
    EXPECT_EQ(ojson::parse(call("GET", std::string("/proxies/") + tag).body)["history"][0]["delay"], reply["delay"]);
  }
  // An http:// address is replaced by the default check address.
  const int served = check_server.served();
  EXPECT_EQ(call("GET", "/proxies/direct/delay?url=http%3A%2F%2Fexample.com%2F&timeout=5000").status, 200);
  EXPECT_GT(check_server.served(), served);
  // A failed test clears the stored history.
  EXPECT_EQ(call("GET", "/proxies/p-dead/delay?url=" + k_check_url + "&timeout=200").status, 504);
  EXPECT_TRUE(ojson::parse(call("GET", "/proxies/p-dead").body)["history"].empty());
}

TEST_F(StandinRun, UrltestGroupHoldsTheMemberThatAnswers) {
  test::HttpsServer check_server;
  // The map entry has no port this time, unlike in the other tests; both forms have to be
  // understood.
  test::StandinCore core(config(),
                         {{"STANDIN_HOST_MAP", "www.gstatic.com=127.0.0.1:" + std::to_string(check_server.port())},
                          {"STANDIN_CA_FILE", test::path_utf8(test::standin_fixture("test-server.pem"))}});
  ASSERT_TRUE(core.ready());
  EXPECT_EQ(ojson::parse(call("GET", "/proxies/auto").body)["now"], "");  // before the first round ends
  ojson group;
  // Polls for at most 150 pauses of 100 ms, about 15 seconds. If the group never settles, the loop
  // simply ends and the check below fails with an empty "now".
  for (int i = 0; i < 150; ++i) {
    group = ojson::parse(call("GET", "/proxies/auto").body);
    if (group["now"] != "") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(group["now"], "p-socks");
  EXPECT_EQ(group["history"].size(), 1u);
  // Traffic through the group takes its choice.
  ASSERT_TRUE(select("auto"));
  test::Tunnel open(mixed_proxy("socks5h"), echo.port());
  ASSERT_TRUE(open.ok());
  // Two nested groups give a chain of three: the connecting outbound, then "auto", then the outer
  // "select".
  EXPECT_EQ(echo_chains(), std::vector<ojson>{ojson({"p-socks", "auto", "select"})});
}

// The same server and outbound are tested twice and only the allowed time differs: an extra 1500
// ms exceeds a limit of 1000 and fits into 8000.
TEST_F(StandinRun, SlowDelayKnobMakesTheTestTimeOut) {
  test::HttpsServer check_server;
  test::StandinCore core(config(),
                         {{"STANDIN_HOST_MAP", "www.gstatic.com:443=127.0.0.1:" + std::to_string(check_server.port())},
                          {"STANDIN_CA_FILE", test::path_utf8(test::standin_fixture("test-server.pem"))},
                          {"STANDIN_DELAY_EXTRA_MS", "1500"}});
  ASSERT_TRUE(core.ready());
  EXPECT_EQ(call("GET", "/proxies/direct/delay?url=" + k_check_url + "&timeout=1000").status, 504);
  const auto r = call("GET", "/proxies/direct/delay?url=" + k_check_url + "&timeout=8000");
  ASSERT_EQ(r.status, 200);
  // The added wait is part of the measured delay, not just a pause before the reply.
  EXPECT_GE(ojson::parse(r.body)["delay"].get<int>(), 1500);
}

TEST_F(StandinRun, PortsInUseFailTheStartAsTheRealCoreDoes) {
  for (const bool controller : {false, true}) {
    SCOPED_TRACE(controller ? "controller port" : "mixed port");
    // Lives for one round only, so the mixed port is free again when the second round occupies the
    // controller port and the failure moves to the later start step.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(controller ? api : mixed)));
    test::TempDir dir("busy");
    const auto file = dir.path() / "c.json";
    { std::ofstream(file) << config().dump(); }
    // The inner block above has closed the file by now, so the core reads it complete.
    const auto r = test::run_standin({"run", "-c", test::path_utf8(file)}, {}, 10000);
    EXPECT_EQ(r.code, 1);
    const std::string expected =
        controller
            ? "start service: finish-start clash server: external controller listen error: listen tcp 127.0.0.1:" +
                  std::to_string(api) + ": bind: address already in use"
            : "start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:" + std::to_string(mixed) +
                  ": bind: address already in use";
    // Compares the whole error stream, so one extra line printed before or after the fatal message
    // fails the test.
    EXPECT_EQ(r.err, "\x1b[31mFATAL\x1b[0m[0000] " + expected + "\n");
  }
}

// The three cores use the same ports, so each has a block of its own: the destructor ends one core
// before the next starts.
TEST_F(StandinRun, FaultKnobsEndOrDelayTheCore) {
  {
    test::StandinCore core(config(), {{"STANDIN_EXIT_AFTER_MS", "300"}, {"STANDIN_EXIT_CODE", "3"}});
    // Exit and crash are told apart: the first core must end normally with the code given, the
    // second must be reported as crashed.
    ASSERT_TRUE(core.process().wait_finished(10000));
    EXPECT_FALSE(core.process().crashed());
    EXPECT_EQ(core.process().exit_code(), 3);
  }
  {
    test::StandinCore core(config(), {{"STANDIN_CRASH_AFTER_MS", "300"}});
    ASSERT_TRUE(core.process().wait_finished(10000));
    EXPECT_TRUE(core.process().crashed());
  }
  {
    test::StandinCore core(config(), {{"STANDIN_LISTEN_DELAY_MS", "3000"}});
    // 300 ms is far below the 3000 ms listening delay, so the port must still be closed; ready()
    // then gets enough time to see it open.
    EXPECT_FALSE(test::wait_port_open(mixed, 300));
    EXPECT_TRUE(core.ready(15000));
    EXPECT_TRUE(core.process().running());
  }
}

}  // namespace
}  // namespace orvane
