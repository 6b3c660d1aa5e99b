// The core supervisor end to end with the stand-in core: connect through real proxies, ports,
// pruning and its safety limits, core death and stale cores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QTcpServer>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "engine/clash_api.h"
#include "engine_fixture.h"
#include "platform/child_process.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "support/desktop_settings.h"
#include "support/test_env.h"

namespace orvane::test {
namespace {

// Check runs of the core on a file: none may outlive a cancelled start.
int check_processes(const std::string& check_file) {
#ifdef _WIN32
  (void)check_file;
  return own_cores_running();  // the start is over: any core of ours still running is a leftover
#else
  const std::string found = shell("pgrep -f -- '[c]heck -c " + check_file + "' || true");  // [c]: not this shell
  return found.empty() ? 0 : 1;
#endif
}

using EngineRun = EngineFixture;

TEST_F(EngineRun, ConnectsThroughRealProxiesAndPointsTheSystemProxyAtTheMixedPort) {
  SocksServer socks("u", "p");
  HttpProxyServer http("u", "p");
  EchoServer echo;
  const auto r = engine_->start(profile({socks_node("s1", socks.port()), http_node("h1", http.port())}), true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "已连接（2 个节点）");
  EXPECT_TRUE(engine_->running());
  EXPECT_FALSE(engine_->healthcheck());
  EXPECT_EQ(proxy_mode(), "'manual'");
  EXPECT_EQ(proxy_port(), std::to_string(r.mixed_port));
  EXPECT_TRUE(logged("启动核心: "));
  EXPECT_TRUE(logged("本地代理端口 " + std::to_string(r.mixed_port) + "，控制端口 " + std::to_string(r.api_port)));

  const ClashAPI api(r.api_port, r.secret);
  const std::string mixed = "http://127.0.0.1:" + std::to_string(r.mixed_port);
  for (const std::string tag : {"p-s1", "p-h1"}) {
    ASSERT_TRUE(api.switch_to(tag)) << tag;
    EXPECT_EQ(api.select_current(), tag);
    EXPECT_EQ(echo_through(mixed, echo.port(), 64 * 1024), 64u * 1024) << tag;
    EXPECT_EQ(echo_through("socks5h://127.0.0.1:" + std::to_string(r.mixed_port), echo.port(), 1000), 1000u) << tag;
  }
  const auto [down, up] = api.totals();
  EXPECT_GE(down, 2 * (64 * 1024 + 1000));
  EXPECT_GE(up, 2 * (64 * 1024 + 1000));

  // A second start while running changes nothing.
  const auto again = engine_->start(profile({socks_node("s1", socks.port())}), true);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.message, "已在运行");

  // Stop: the proxy goes off while the core still runs, then the core ends.
  const std::size_t calls_before = proxy_calls().size();
  engine_->stop();
  const auto calls = proxy_calls();
  ASSERT_EQ(calls.size(), calls_before + 1);
  EXPECT_FALSE(calls.back().enable);
  EXPECT_TRUE(calls.back().core_running);
  EXPECT_FALSE(engine_->running());
  EXPECT_EQ(proxy_mode(), "'none'");
  EXPECT_FALSE(_port_open("127.0.0.1", r.mixed_port, 0.3));

  // The core log: the banner, then the core's own lines.
  std::ifstream log(data_.path() / "logs" / "core-today.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(std::string(64, '=') + "\r\n["), std::string::npos);
  EXPECT_NE(text.find("] sing-box 启动，配置 " + path_utf8(engine_->cfg_file())), std::string::npos);
  EXPECT_NE(text.find("tcp server started at"), std::string::npos);
}

TEST_F(EngineRun, NoNodesIsRefusedAfterTheCheck) {
  const auto r = engine_->start(profile({}), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "还没有节点，请先添加或导入订阅");
  EXPECT_FALSE(engine_->running());
}

TEST_F(EngineRun, MissingCoreSaysWhatIsMissingAndWhereAndLeavesNoCheckFile) {
  std::filesystem::remove_all(res_.path() / "core");
  const auto r = engine_->start(profile({socks_node("s1", 1080)}), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, std::string("找不到 ") + core_exe_name() + " 核心：请把 " + core_exe_name() + " 放到 " +
                           path_utf8(res_.path() / "core"));
  EXPECT_FALSE(std::filesystem::exists(path_utf8(engine_->cfg_file()) + ".check.json"));
}

// Every node is left out (an unsupported transport or plugin in an older or hand-edited profile):
// a core that sends everything direct is no connection.
TEST_F(EngineRun, NoUsableNodeEndsTheStartNamingWhy) {
  Json xhttp = socks_node("x1", 1080);
  xhttp["type"] = "vless";
  xhttp["uuid"] = "b831381d-6324-4d53-ad4f-8cda48b30811";
  xhttp["transport"] = "xhttp";
  Json marked = socks_node("m1", 1080);
  marked["_unusable"] = "initialize outbound[0]: bad key";
  const auto r = engine_->start(profile({xhttp, marked}), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("没有可用的节点：2 个节点都无法使用", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("xhttp"), std::string::npos) << r.message;
  EXPECT_FALSE(engine_->running());
  ASSERT_FALSE(proxy_calls().empty());
  EXPECT_FALSE(proxy_calls().back().enable);
}

TEST_F(EngineRun, AProxyThatCannotBeSetIsReportedWhileTheCoreRuns) {
  Engine::Paths paths;
  paths.data_dir = data_.path();
  paths.resource_dir = res_.path();
  paths.core_log = data_.path() / "logs" / "core-today.log";
  paths.set_proxy = [](bool enable, int) { return enable ? Status::failure("没有 GNOME 代理设置") : Status{}; };
  Engine engine(paths, [](const std::string&) {});
  engine._set_wait_scale_for_tests(0.2);
  const auto r = engine.start(profile({socks_node("s1", 1080)}), true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.proxy_error, std::optional<std::string>("没有 GNOME 代理设置"));
  EXPECT_TRUE(engine.user_running());
}

TEST_F(EngineRun, BusyPreferredPortMovesUpAndIsStoredAndUsedForTheProxy) {
  QTcpServer holder;  // another program on the preferred port
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const int busy = holder.serverPort();
  Store store(QString::fromStdString(path_utf8(data_.path() / "profiles.json")));
  const auto r = engine_->start(profile({socks_node("s1", 1080)}, test_settings(busy)), true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_GT(r.mixed_port, busy);
  EXPECT_LT(r.mixed_port, busy + 200);
  EXPECT_EQ(proxy_port(), std::to_string(r.mixed_port));
  apply_start_result(store, r);
  EXPECT_EQ(store.settings()["mixed_port"], r.mixed_port);
  EXPECT_EQ(store.settings()["api_port"], r.api_port);
}

TEST_F(EngineRun, PortConflictReportedByTheCoreRetriesOneHigher) {
  const int mixed = _pick_free_port(free_port());
  const int api = _pick_free_port(free_port(), 200, {mixed, mixed + 1});
  set_env("STANDIN_BUSY_PORTS", std::to_string(mixed));
  const auto r = engine_->start(profile({socks_node("s1", 1080)}, test_settings(mixed, api)), true);
  unset_env("STANDIN_BUSY_PORTS");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.mixed_port, mixed + 1);
  EXPECT_EQ(r.api_port, api + 1);
  EXPECT_TRUE(logged("检测到端口占用，自动更换端口重试…"));
  EXPECT_TRUE(logged("端口被占用，更换为代理端口 " + std::to_string(mixed + 1) + "、控制端口 " +
                     std::to_string(api + 1) + " 重试"));
  EXPECT_TRUE(logged("核心退出，退出码=1\n"));

  // Both attempts refused: the second failure is final, with the core's error line.
  const int m2 = _pick_free_port(free_port());
  set_env("STANDIN_BUSY_PORTS", std::to_string(m2) + "," + std::to_string(m2 + 1));
  auto other = make_engine();
  const auto f = other->start(profile({socks_node("s1", 1080)}, test_settings(m2)), true);
  unset_env("STANDIN_BUSY_PORTS");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.message.rfind("核心启动失败：", 0), 0u) << f.message;
  EXPECT_NE(f.message.find("address already in use"), std::string::npos) << f.message;
  EXPECT_FALSE(other->running());
}

TEST_F(EngineRun, PortsThatNeverAnswerEndTheCoreWithTheLogTail) {
  set_env("STANDIN_LISTEN_DELAY_MS", "600000");
  const auto r = engine_->start(profile({socks_node("s1", 1080)}), true);
  unset_env("STANDIN_LISTEN_DELAY_MS");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("核心启动失败：", 0), 0u) << r.message;
  EXPECT_TRUE(logged("核心端口未就绪\n"));
  EXPECT_FALSE(engine_->running());
  EXPECT_FALSE(engine_->healthcheck());  // ended by us, not dead
  EXPECT_EQ(proxy_mode(), "'none'");
}

TEST_F(EngineRun, RejectedNodesByOutboundAndEndpointIndexAreLeftOutAndTheStartGoesOn) {
  SocksServer socks("u", "p");
  std::vector<Json> nodes;
  for (int i = 0; i < 6; ++i) nodes.push_back(socks_node("g" + std::to_string(i), socks.port()));
  nodes.insert(nodes.begin() + 3, bad_ss_node("bad1"));
  nodes.push_back(bad_ss_node("sub-bad", /*from_subscription=*/true));
  // A WireGuard node is an endpoint: its error names endpoint[0] while it sits between outbounds.
  nodes.insert(nodes.begin() + 1, Json{{"id", "wg1"},
                                       {"name", "wg-坏"},
                                       {"type", "wireguard"},
                                       {"server", "127.0.0.1"},
                                       {"port", 51820},
                                       {"private_key", "not base64!"},
                                       {"reality_pbk", "also bad"}});
  const auto r = engine_->start(profile(nodes, test_settings(), "bad1"), true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "已连接（6 个节点）");
  // Subscription nodes are deleted (the next refresh brings them back); what the user typed in is
  // kept and marked with the core's reason.
  EXPECT_EQ(r.removed_ids, std::vector<std::string>{"sub-bad"});
  std::map<std::string, std::string> marked(r.unusable.begin(), r.unusable.end());
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_NE(marked["bad1"].find("outbound"), std::string::npos) << marked["bad1"];
  EXPECT_FALSE(marked["wg1"].empty());
  EXPECT_TRUE(logged("节点「坏节点-bad1」配置无效，已自动跳过："));
  EXPECT_TRUE(logged("节点「wg-坏」配置无效，已自动跳过："));
  EXPECT_TRUE(logged("已自动清理 1 个无法使用的无效节点：坏节点-sub-bad"));

  Store store(QString::fromStdString(path_utf8(data_.path() / "profiles.json")));
  for (const auto& n : nodes) {
    if (n.contains("source_sub"))
      store.data()["subscriptions"] = Json::array({Json{{"id", "sub1"}, {"nodes", Json::array({n})}}});
    else
      store.data()["proxies"].push_back(n);
  }
  apply_start_result(store, r);
  EXPECT_EQ(store.find_node("sub-bad"), nullptr);
  ASSERT_NE(store.find_node("bad1"), nullptr);
  EXPECT_EQ((*store.find_node("bad1"))["_unusable"], marked["bad1"]);
  ASSERT_NE(store.find_node("wg1"), nullptr);
  EXPECT_FALSE(store.find_node("g0")->contains("_unusable"));

  {
    // The user fixed one node while the start was still checking, and a latency test wrote a figure
    // on the other: only the node still as the core saw it gets the verdict.
    Store meanwhile(QString::fromStdString(path_utf8(data_.path() / "meanwhile.json")));
    for (const auto& n : nodes)
      if (!n.contains("source_sub")) meanwhile.data()["proxies"].push_back(n);
    (*meanwhile.find_node("bad1"))["method"] = "aes-128-gcm";
    (*meanwhile.find_node("wg1"))["latency"] = 42;
    apply_start_result(meanwhile, r);
    EXPECT_FALSE(meanwhile.find_node("bad1")->contains("_unusable"));
    EXPECT_EQ((*meanwhile.find_node("wg1"))["_unusable"], marked["wg1"]);
  }

  // The next start leaves the marked nodes out without asking the core about them again.
  engine_->stop();
  const auto pruned = engine_->prune_invalid_nodes(store.snapshot().nodes, test_settings(), nullptr);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->core_checks, 1);
  EXPECT_EQ(pruned->kept.size(), 6u);
}

TEST_F(EngineRun, AnErrorWithoutANodeEndsTheStart) {
  // A damaged rule-set file: the core names the rule set, not a node.
  std::filesystem::create_directories(res_.path() / "assets" / "rules");
  std::ofstream(res_.path() / "assets" / "rules" / "geosite-cn.srs") << "not a rule set";
  Json settings = test_settings();
  settings["rules"]["cn_direct"] = true;
  const auto r = engine_->start(profile({socks_node("s1", 1080)}, settings), true);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("配置错误且无法定位到具体节点：", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("rule-set"), std::string::npos) << r.message;
  EXPECT_TRUE(r.removed_ids.empty());
}

// A core that ends its check without a word could not run at all (on Windows: a library it needs
// is missing): that is said, not passed off as a configuration error.
TEST_F(EngineRun, ACoreThatCannotRunIsNotBlamedOnTheConfiguration) {
  std::vector<std::pair<const char*, const char*>> cases{{"3", "退出码 3，"}};
#ifdef _WIN32
  cases.emplace_back("-1073741515", "退出码 0xC0000135，");  // STATUS_DLL_NOT_FOUND
#endif
  for (const auto& [code, shown] : cases) {
    SCOPED_TRACE(code);
    set_env("STANDIN_CHECK_EXIT_CODE", code);
    const auto r = engine_->start(profile({socks_node("s1", 1080)}), true);
    unset_env("STANDIN_CHECK_EXIT_CODE");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("sing-box 核心无法运行（", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(shown), std::string::npos) << r.message;
    EXPECT_TRUE(r.removed_ids.empty());
    EXPECT_FALSE(engine_->running());
  }
}

// Past the clean-up's limit (a core that rejects whole node types) nothing more is deleted: the
// rest of the rejected nodes are only marked, and the usable ones still connect.
TEST_F(EngineRun, PruneSafetyLimitsKeepTheProfile) {
  struct Case {
    const char* what;
    int good;
    int bad_hand_made;
    int bad_subscription;
    std::size_t within_limit;  // rejected nodes handled as usual; the others are only marked
  };
  const Case cases[] = {
      {"a few hand-made nodes go", 10, 5, 0, 5},
      {"more than a handful of hand-made nodes", 20, 7, 0, 5},
      {"more than half of all nodes", 3, 0, 4, 3},
      {"half of all nodes from a subscription", 4, 0, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Json> nodes;
    for (int i = 0; i < c.good; ++i) nodes.push_back(socks_node("g" + std::to_string(i), 1080));
    for (int i = 0; i < c.bad_hand_made; ++i) nodes.push_back(bad_ss_node("h" + std::to_string(i)));
    for (int i = 0; i < c.bad_subscription; ++i) nodes.push_back(bad_ss_node("s" + std::to_string(i), true));
    const auto pruned = engine_->prune_invalid_nodes(nodes, test_settings(), nullptr);
    ASSERT_TRUE(pruned) << pruned.error();
    EXPECT_EQ(pruned->removed.size(), static_cast<std::size_t>(c.bad_hand_made + c.bad_subscription));
    EXPECT_EQ(pruned->within_limit, c.within_limit);
    EXPECT_EQ(pruned->kept.size(), static_cast<std::size_t>(c.good));
  }

  // A start over the limit connects with the usable nodes and deletes nothing past the limit.
  SocksServer socks("u", "p");
  std::vector<Json> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(socks_node("g" + std::to_string(i), socks.port()));
  for (int i = 0; i < 6; ++i) nodes.push_back(bad_ss_node("s" + std::to_string(i), true));
  const auto r = engine_->start(profile(nodes), true);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.node_count, 3u);
  EXPECT_EQ(r.removed_ids.size(), 4u);  // the fifth of nine is more than half
  EXPECT_EQ(r.over_limit, 2u);
  EXPECT_EQ(r.unusable.size(), 2u);
  EXPECT_TRUE(logged("无效节点过多，超出自动清理上限：另有 2 个节点已标为不可用（未删除）"));
}

// A start that ends after its clean-up found rejected nodes (here the user cancels the slow
// checks) still hands them back, and once applied the next start leaves them out without asking
// the core again.
TEST_F(EngineRun, AFailedStartKeepsWhatItsCleanUpFound) {
  const Json settings = test_settings();
  const std::vector<Json> nodes{socks_node("g1", 1080), bad_ss_node("hand"), bad_ss_node("sub", true),
                                socks_node("g2", 1080), socks_node("g3", 1080)};
  set_env("STANDIN_CHECK_DELAY_MS", "300");
  std::atomic<bool> cancel{false};
  auto started =
      std::async(std::launch::async, [&] { return engine_->start(profile(nodes, settings), true, &cancel); });
  // Cancelled while the third check runs, after both bad nodes were found.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logged("节点「坏节点-sub」配置无效") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel = true;
  const StartResult r = started.get();
  unset_env("STANDIN_CHECK_DELAY_MS");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.message, "连接已取消");
  EXPECT_EQ(r.removed_ids, std::vector<std::string>{"sub"});
  ASSERT_EQ(r.unusable.size(), 1u);
  EXPECT_EQ(r.unusable[0].first, "hand");

  Store store(QString::fromStdString(path_utf8(data_.path() / "profiles.json")));
  for (const auto& n : nodes) store.data()["proxies"].push_back(n);
  apply_start_result(store, r);
  EXPECT_EQ(store.find_node("sub"), nullptr);
  ASSERT_NE(store.find_node("hand"), nullptr);
  EXPECT_TRUE(store.find_node("hand")->contains("_unusable"));
  PruneResult again;
  EXPECT_TRUE(engine_->prune_into(again, store.snapshot().nodes, settings, nullptr));
  EXPECT_EQ(again.core_checks, 1) << "the retry checked a known bad node again";
  EXPECT_TRUE(again.removed.empty());
  EXPECT_EQ(again.left_out.size(), 1u);
}

TEST_F(EngineRun, LocalChecksDropBrokenNodesWithoutAskingTheCoreAgain) {
  std::vector<Json> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(socks_node("g" + std::to_string(i), 1080));
  nodes[5]["port"] = 70000;
  nodes[9]["port"] = "abc";
  nodes[12]["unusable"] = true;  // left out, never deleted
  const auto pruned = engine_->prune_invalid_nodes(nodes, test_settings(), nullptr);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->core_checks, 1);
  EXPECT_EQ(pruned->removed.size(), 2u);
  EXPECT_EQ(pruned->kept.size(), 37u);

  // The check copy is compact JSON beside run-config.json.
  std::ifstream check(utf8_path(path_utf8(engine_->cfg_file()) + ".check.json"));
  std::string first_line;
  std::getline(check, first_line);
  EXPECT_EQ(first_line.rfind("{\"log\":{", 0), 0u);
  EXPECT_TRUE(check.eof() || check.peek() == EOF);
}

TEST_F(EngineRun, OneBadNodeAmongManyTakesTwoCoreChecks) {
  std::vector<Json> nodes;
  for (int i = 0; i < 2000; ++i) nodes.push_back(socks_node("n" + std::to_string(i), 1080));
  nodes.insert(nodes.begin() + 1234, bad_ss_node("bad"));
  const auto pruned = engine_->prune_invalid_nodes(nodes, test_settings(), nullptr);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->core_checks, 2);
  ASSERT_EQ(pruned->removed.size(), 1u);
  EXPECT_EQ(pruned->removed[0]["id"], "bad");
}

TEST_F(EngineRun, AKilledCoreIsSeenByTheNextHealthcheck) {
  const auto r = engine_->start(profile({socks_node("s1", 1080)}), true);
  ASSERT_TRUE(r.ok) << r.message;
  const ProcessId pid = engine_->core_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(kill_process(pid));
  ASSERT_EQ(wait_for_process_exit(pid), WaitOutcome::exited);
  // The window polls once a second; the death must show within that. The exit notification can come a
  // moment before the parent can reap the child, so look again until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!engine_->healthcheck() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(engine_->healthcheck());
  EXPECT_FALSE(engine_->running());
  engine_->stop();
  EXPECT_FALSE(engine_->healthcheck());
}

TEST_F(EngineRun, AStaleCoreOfOursIsEndedAndAnotherProgramsCoreIsNot) {
  TempDir other_res("other");
  install_standin(other_res.path());
  // Ours: left running with our run-config.json from an earlier session.
  const Json cfg =
      base_config(free_port(), free_port(), "", Json::array({Json{{"type", "direct"}, {"tag", "x"}}}), "x");
  std::ofstream(engine_->cfg_file()) << cfg.dump();
  const std::string theirs_cfg = path_utf8(other_res.path() / "run-config.json");
  std::ofstream(other_res.path() / "run-config.json")
      << base_config(free_port(), free_port(), "", Json::array({Json{{"type", "direct"}, {"tag", "x"}}}), "x").dump();
  auto stale = ChildProcess::start(
      {{path_utf8(res_.path() / "core" / core_exe_name()), "run", "-c", path_utf8(engine_->cfg_file())},
       ChildOutput::discard});
  auto foreign = ChildProcess::start(
      {{path_utf8(other_res.path() / "core" / core_exe_name()), "run", "-c", theirs_cfg}, ChildOutput::discard});
  ASSERT_TRUE(stale && foreign);
  _kill_stale_main_core(engine_->cfg_file());
  EXPECT_TRUE((*stale)->wait(10000).has_value());
  EXPECT_FALSE((*foreign)->wait(300).has_value());
}

// The client killed by force: its core goes with it.
TEST_F(EngineRun, TheCoreEndsWhenTheClientIsKilled) {
  ChildOptions client{{executable_path(), "--engine-client", path_utf8(res_.path()), path_utf8(data_.path())},
                      ChildOutput::merged};
  client.die_with_parent = false;
  auto c = ChildProcess::start(client);
  ASSERT_TRUE(c);
  std::string line;
  ASSERT_TRUE((*c)->read_line(line));  // the core's process id, once connected
  const auto core = parse_process_id(line);
  ASSERT_TRUE(core) << line;
  ASSERT_TRUE((*c)->terminate());
  (*c)->wait(10000);
  const bool ended = ends_within(*core, 10000);
  if (!ended) kill_process(*core);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// A stop (the quit, or the switch turned off) while a start is in each of its long phases ends
// the start at once: nothing of the core is left, the system proxy is given back and no check copy
// remains. The time limit catches a frozen quit (minutes before), not speed.
TEST_F(EngineRun, StopEndsAStartInEachLongPhase) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    int bad_nodes;                      // subscription nodes the core rejects, one check each
    std::function<bool()> phase_begun;  // the start is in the phase
  };
  engine_->_set_wait_scale_for_tests(1.0);  // the whole readiness wait, to stop inside it
  const std::string check_file = path_utf8(engine_->cfg_file()) + ".check.json";
  const Case cases[] = {
      {"a prune with many rejected nodes",
       {{"STANDIN_CHECK_DELAY_MS", "1000"}},
       20,
       [&] { return logged("配置无效，已自动跳过"); }},
      {"the core check",
       {{"STANDIN_CHECK_DELAY_MS", "60000"}},
       0,
       [&] { return std::filesystem::exists(utf8_path(check_file)); }},
      {"the readiness wait", {{"STANDIN_LISTEN_DELAY_MS", "60000"}}, 0, [&] { return engine_->core_pid() > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(utf8_path(check_file));
    for (const auto& [k, v] : c.env) set_env(k, v);
    std::vector<Json> nodes;
    for (int i = 0; i < 25; ++i) nodes.push_back(socks_node("g" + std::to_string(i), 1080, "u", "p"));
    for (int i = 0; i < c.bad_nodes; ++i) nodes.push_back(bad_ss_node("b" + std::to_string(i), true));
    {
      std::lock_guard lock(mutex_);
      messages_.clear();
      proxy_calls_.clear();
    }
    auto started = std::async(std::launch::async, [&] { return engine_->start(profile(nodes), true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!c.phase_begun() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(c.phase_begun());

    const auto t0 = std::chrono::steady_clock::now();
    engine_->stop();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    for (const auto& [k, v] : c.env) unset_env(k);
    std::printf("%s: stop and start ended %lld ms after the stop\n", c.what, static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 8000);
    const StartResult r = started.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "连接已取消");
    EXPECT_FALSE(engine_->running());
    EXPECT_EQ(engine_->core_pid(), 0);
    EXPECT_EQ(check_processes(check_file), 0);
    EXPECT_FALSE(std::filesystem::exists(utf8_path(check_file)));
    const auto calls = proxy_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(calls.back().enable);
  }
}

}  // namespace
}  // namespace orvane::test
