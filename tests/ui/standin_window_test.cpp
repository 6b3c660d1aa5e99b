// The window against the real core supervisor and the stand-in core: connect and disconnect with
// the switch (the system proxy follows), and the core killed while connected.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <QSignalSpy>

#include "platform/files.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "support/desktop_settings.h"
#include "ui/engine_backend.h"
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
    profile["settings"]["api_port"] = test::free_port();
    for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) profile["settings"]["rules"][k] = false;
    std::ofstream(data.path() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
    // Where start-up (main) tells the client to keep the user's own setting.
    set_kept_proxy_file(data_dir() / KEPT_PROXY_FILE);
    open_window();
  }
  void open_window() {
    MainWindow::Options options;
    options.backend = make_engine_backend([](const std::string&) {}, res.path());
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

  test::TempDir res{"res"};
  test::TempDir data{"data"};
  std::unique_ptr<MainWindow> window;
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
  EXPECT_FALSE(std::filesystem::exists(kept));

  connect_with_switch();
  const auto cores = processes_of(core_exe());
  ASSERT_EQ(cores.size(), 1u);
  QSignalSpy died(&window->control(), &ConnectionController::core_died);
  ::kill(cores[0], SIGKILL);
  ASSERT_TRUE(test::wait_for([&] { return died.count() == 1; }, 10000));
  EXPECT_TRUE(test::wait_for([&] { return test::proxy_view() == corporate; }, 10000)) << test::proxy_view();
  EXPECT_FALSE(std::filesystem::exists(kept));

  // Quitting leaves it alone too.
  window.reset();
  EXPECT_EQ(test::proxy_view(), corporate);
}

}  // namespace
}  // namespace orvane
