// The window against the real core supervisor and the stand-in core: connect and disconnect with
// the switch (the system proxy follows), and the core killed while connected.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <QElapsedTimer>

#include <atomic>
#include <future>
#include <mutex>
#include <string_view>

#include "log/app_logger.h"
#include "platform/files.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "support/desktop_settings.h"
#include "support/qtest_compat.h"
#include "ui/engine_backend.h"
#include "ui/pages/nodes_page.h"
#include "window_fixture.h"

namespace orvane {
namespace {

// The processes whose executable is `exe`.
std::vector<pid_t> processes_of(const std::filesystem::path& exe) {
  std::vector<pid_t> found;
  std::error_code ec;
  const auto want = std::filesystem::weakly_canonical(exe, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    const auto target = std::filesystem::read_symlink(entry.path() / "exe", e2);
    if (!e2 && target == want) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

class StandinWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(res.path() / "core");
    std::filesystem::copy_file(test::standin_exe(), core_exe());
    test::shell("gsettings set org.gnome.system.proxy mode 'none'");
    Json profile = default_profile();
    profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                           {"name", "本地 socks"},
                                           {"type", "socks"},
                                           {"server", "127.0.0.1"},
                                           {"port", test::free_port()}}});
    profile["selected"] = "5a5a5a5a5a5a";
    profile["settings"]["mixed_port"] = test::free_port();
    api_port = test::free_port();
    profile["settings"]["api_port"] = api_port;
    for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) profile["settings"]["rules"][k] = false;
    std::ofstream(data.path() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
    // Where start-up (main) tells the client to keep the user's own setting.
    set_kept_proxy_file(data_dir() / KEPT_PROXY_FILE);
    open_window();
  }
  void open_window() {
    MainWindow::Options options;
    // The backend may outlive the window (a worker still ending holds it): the lines go to a log
    // of their own.
    options.backend = make_engine_backend(
        [log = engine_log](const std::string& line) {
          std::lock_guard lock(log->mutex);
          log->lines.push_back(line);
        },
        res.path());
    options.tray = true;
    options.profile_path = QString::fromStdString(test::path_utf8(data.path() / "profiles.json"));
    window = std::make_unique<MainWindow>(options);
    window->show();
  }
  void TearDown() override {
    window.reset();
    EXPECT_TRUE(processes_of(core_exe()).empty()) << "stray core";
  }
  std::filesystem::path core_exe() const { return res.path() / "core" / "sing-box"; }
  bool state_is(ConnectionController::State s) const {
    return window->control().state() == s && !window->control().worker_running();
  }
  void connect_with_switch() {
    QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton);
    ASSERT_TRUE(test::wait_for([&] { return !window->control().worker_running(); }, 30000));
    ASSERT_TRUE(state_is(ConnectionController::State::connected)) << window->toast()->text().toStdString();
  }

  // Whether the engine has logged a line containing `text`.
  bool engine_logged(std::string_view text) const {
    std::lock_guard lock(engine_log->mutex);
    for (const auto& line : engine_log->lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  struct EngineLog {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  test::TempDir res{"res"};
  test::TempDir data{"data"};
  std::shared_ptr<EngineLog> engine_log = std::make_shared<EngineLog>();
  std::unique_ptr<MainWindow> window;
  int api_port = 0;
};

TEST_F(StandinWindow, SwitchConnectsAndDisconnectsWithTheSystemProxy) {
  connect_with_switch();
  EXPECT_EQ(test::proxy_mode(), "'manual'");
  EXPECT_EQ(processes_of(core_exe()).size(), 1u);
  EXPECT_EQ(window->dashboard()->node_text(), QStringLiteral("当前节点：本地 socks"));
  EXPECT_EQ(window->tray_tooltip(), QStringLiteral("Orvane代理 · 已连接"));
  // The controller answers the poll: the node in use is selected in the core.
  EXPECT_TRUE(test::wait_for([&] {
    window->control()._poll();
    return window->control().using_tag() == std::optional<std::string>("p-5a5a5a5a5a5a");
  }));

  QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return state_is(ConnectionController::State::disconnected); }, 30000));
  EXPECT_EQ(test::proxy_mode(), "'none'");
  EXPECT_TRUE(processes_of(core_exe()).empty());
  EXPECT_EQ(window->toast()->text(), QStringLiteral("已断开"));
}

TEST_F(StandinWindow, KilledCoreTurnsTheProxyOffOnce) {
  window->store().settings()["auto_restart_core"] = false;  // the watchdog's restart is tested apart
  connect_with_switch();
  ASSERT_EQ(test::proxy_mode(), "'manual'");
  const auto cores = processes_of(core_exe());
  ASSERT_EQ(cores.size(), 1u);
  QSignalSpy died(&window->control(), &ConnectionController::core_died);
  ::kill(cores[0], SIGKILL);
  // The one-second poll notices by itself.
  ASSERT_TRUE(test::wait_for([&] { return died.count() == 1; }, 10000));
  EXPECT_TRUE(test::wait_for([] { return test::proxy_mode() == "'none'"; }, 10000));
  EXPECT_EQ(window->toast()->text(), QStringLiteral("核心已退出，已恢复直连"));
  EXPECT_FALSE(window->dashboard()->switch_button()->is_on());
  EXPECT_EQ(window->dashboard()->state_text(), QStringLiteral("未连接"));
  window->control()._poll();
  EXPECT_EQ(died.count(), 1);
}

// A user's own proxy set before the start is still theirs after the start, after a connection
// ends, and after the core dies; ours is in effect only while connected.
TEST_F(StandinWindow, ACorporateProxySurvivesStartDisconnectAndCoreDeath) {
  window.reset();
  test::set_corporate_proxy();
  const std::string corporate = test::proxy_view();
  ASSERT_NE(corporate.find("proxy.corp.example"), std::string::npos) << corporate;
  // This process reads the store through its own cache, which the event loop refreshes.
  ASSERT_TRUE(test::wait_for(
      [] { return read_system_proxy() == std::make_pair(1, std::string("proxy.corp.example:3128")); }, 10000));
  open_window();
  EXPECT_EQ(test::proxy_view(), corporate);

  connect_with_switch();
  EXPECT_EQ(read_system_proxy().second.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(test::proxy_mode(), "'manual'");
  const auto kept = data_dir() / KEPT_PROXY_FILE;
  EXPECT_TRUE(std::filesystem::exists(kept));
  QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return state_is(ConnectionController::State::disconnected); }, 30000));
  EXPECT_EQ(test::proxy_view(), corporate);
  EXPECT_TRUE(test::wait_for([&] { return !std::filesystem::exists(kept); }, 10000));

  window->store().settings()["auto_restart_core"] = false;
  connect_with_switch();
  const auto cores = processes_of(core_exe());
  ASSERT_EQ(cores.size(), 1u);
  QSignalSpy died(&window->control(), &ConnectionController::core_died);
  ::kill(cores[0], SIGKILL);
  ASSERT_TRUE(test::wait_for([&] { return died.count() == 1; }, 10000));
  EXPECT_TRUE(test::wait_for([&] { return test::proxy_view() == corporate; }, 10000)) << test::proxy_view();
  EXPECT_TRUE(test::wait_for([&] { return !std::filesystem::exists(kept); }, 10000));

  // Quitting leaves it alone too.
  window.reset();
  EXPECT_EQ(test::proxy_view(), corporate);
}

// Quit while each long phase runs: the quit does not wait for the phase to end, no core is left,
// the system proxy is given back and no check copy remains. The time limit catches a frozen quit
// (minutes before), not speed.
TEST_F(StandinWindow, QuitDuringEachLongPhaseLeavesNothingBehind) {
  const auto check_file = data_dir() / "run-config.json.check.json";

  auto gate = std::make_shared<std::promise<void>>();
  const std::shared_future<void> opened = gate->get_future().share();
  std::atomic<bool> measuring{false};
  struct Case {
    const char* what;
    const char* env;  // "NAME=value" for the stand-in core, or nullptr
    std::function<void()> begin;
    std::function<bool()> begun;
    std::function<void(Json&)> profile = {};  // the case's own profile, or the fixture's
  };
  const auto click_switch = [&] { QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton); };
  // Twenty subscription nodes the core refuses among twenty-one it accepts: one core check per
  // refused node (each a second long here) before the core can start.
  const auto many_rejected = [](Json& profile) {
    Json bad = Json::array();
    for (int i = 0; i < 20; ++i)
      bad.push_back(Json{{"id", "bad" + std::to_string(i)},
                         {"name", "坏节点 " + std::to_string(i)},
                         {"type", "shadowsocks"},
                         {"server", "127.0.0.1"},
                         {"port", 8388},
                         {"method", "aes-128-cfbx"},
                         {"password", "x"},
                         {"source_sub", "s1"}});
    profile["subscriptions"] =
        Json::array({Json{{"id", "s1"}, {"name", "机场"}, {"url", ""}, {"nodes", bad}, {"updated_at", "从未"}}});
    for (int i = 0; i < 20; ++i)
      profile["proxies"].push_back(Json{{"id", "good" + std::to_string(i)},
                                        {"name", "好节点 " + std::to_string(i)},
                                        {"type", "socks"},
                                        {"server", "127.0.0.1"},
                                        {"port", 1080 + i}});
  };
  const Case cases[] = {
      {"connect: the core check", "STANDIN_CHECK_DELAY_MS=60000", click_switch,
       [&] { return std::filesystem::exists(check_file); }},
      {"connect: the readiness wait", "STANDIN_LISTEN_DELAY_MS=60000", click_switch,
       [&] { return std::filesystem::exists(data_dir() / "run-config.json") && !processes_of(core_exe()).empty(); }},
      {"a batch test on its own core", "STANDIN_DELAY_EXTRA_MS=60000",
       [&] { QTest::mouseClick(window->nodes_page()->btn_test_all(), Qt::LeftButton); },
       [&] { return _port_open("127.0.0.1", api_port, 0.1); }},
      // The controller holds every selection: the connection's own selection of the stored node
      // and the node list's switch both wait on it.
      {"a switch the controller holds", "STANDIN_SELECT_DELAY_MS=60000",
       [&] {
         connect_with_switch();
         const Json* node = window->store().find_node("5a5a5a5a5a5a");
         ASSERT_NE(node, nullptr);
         window->nodes_page()->_start_switch("p-5a5a5a5a5a5a", QStringLiteral("本地 socks"), *node);
       },
       [&] { return window->nodes_page()->switch_worker() && window->nodes_page()->switch_worker()->isRunning(); }},
      {"connect: a prune with many rejected nodes", "STANDIN_CHECK_DELAY_MS=1000", click_switch,
       [&] { return engine_logged("已自动跳过"); }, many_rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string env_name;
    if (c.env) {
      const std::string kv = c.env;
      env_name = kv.substr(0, kv.find('='));
      setenv(env_name.c_str(), kv.substr(kv.find('=') + 1).c_str(), 1);
    }
    std::filesystem::remove(check_file);  // an earlier connection's files
    std::filesystem::remove(data_dir() / "run-config.json");
    if (c.profile) {
      window.reset();
      Json profile = Json::parse(std::ifstream(data.path() / "profiles.json", std::ios::binary));
      c.profile(profile);
      std::ofstream(data.path() / "profiles.json", std::ios::binary | std::ios::trunc) << _profile_bytes(profile);
      open_window();
    }
    app_logger::info(QStringLiteral("—— %1 ——").arg(QString::fromUtf8(c.what)));
    c.begin();
    ASSERT_TRUE(test::wait_for(c.begun, 30000));
    QElapsedTimer took;
    took.start();
    window->_real_quit();
    const qint64 ms = took.elapsed();
    std::printf("%s: the quit took %lld ms\n", c.what, static_cast<long long>(ms));
    EXPECT_LT(ms, 10000);
    EXPECT_TRUE(test::wait_for([&] { return processes_of(core_exe()).empty(); }, 5000)) << "stray core";
    EXPECT_EQ(test::proxy_mode(), "'none'");
    // A connect cut short leaves no check copy; the batch test's own start may already have
    // succeeded, and a successful start keeps its copy beside the configuration as always.
    if (std::string_view(c.what).rfind("connect", 0) == 0) {
      EXPECT_FALSE(std::filesystem::exists(check_file));
    }
    if (!env_name.empty()) unsetenv(env_name.c_str());
    window.reset();
    open_window();
  }
  gate->set_value();  // the switch left running at the quit ends now
}

}  // namespace
}  // namespace orvane
