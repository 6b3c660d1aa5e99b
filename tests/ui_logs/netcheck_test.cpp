// The network check through the real window, the real core supervisor and the stand-in core: the
// stand-in's host map sends every site to a local HTTPS server, whose answers make the verdicts.
// Nothing leaves the machine: the comparison site goes through the system proxy, which points at
// the core while connected.
#include <gtest/gtest.h>

#include <QLabel>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "../ui/engine_window.h"
#include "../ui/window_fixture.h"
#include "local_http_server.h"
#include "log/app_logger.h"
#include "net/http_client.h"
#include "platform/system_proxy.h"
#include "standin/standin_harness.h"
#include "support/desktop_settings.h"
#include "support/qtest_compat.h"
#include "support/test_env.h"
#include "ui/netcheck_dialog.h"
#include "ui/pages/nodes_page.h"

namespace orvane {
namespace {

using test::wait_for;

// Used twice: to send each site to the local server, and at the end to compare with the hosts that
// were really asked for.
const char* const HOSTS[] = {"www.google.com", "www.youtube.com", "github.com", "cp.cloudflare.com", "www.baidu.com"};

class NetCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local server speaks HTTPS, so the client has to accept the test certificate authority
    // for the answers to count.
    net::_set_ca_file_for_tests(test::test_ca_file());
    // Becomes a comma-separated list with one entry per host, each sending port 443 of that host
    // to the local server's port.
    std::string map;
    for (const char* host : HOSTS)
      map += std::string(map.empty() ? "" : ",") + host + ":443=127.0.0.1:" + std::to_string(server.port());
    // Set before the window opens, because a child process gets its environment when it starts.
    test::set_env("STANDIN_HOST_MAP", map);
    test::install_standin_core(res.path() / "core");
    test::set_no_proxy();
    Json profile = default_profile();
    // Nothing is started on this node's port. It only gives the profile a node; the direct mode
    // below keeps the traffic away from it.
    profile["proxies"] = Json::array({Json{{"id", "5a5a5a5a5a5a"},
                                           {"name", "本地 socks"},
                                           {"type", "socks"},
                                           {"server", "127.0.0.1"},
                                           {"port", test::free_port()}}});
    // Global direct: the core itself carries the traffic (to the host map's targets).
    profile["settings"]["rule_mode"] = "direct";
    test::use_free_ports(profile);
    test::use_no_rules(profile);
    window = test::open_engine_window(res.path(), data.path(), profile);
  }
  void TearDown() override {
    // The window closes first, while the environment and the certificate file it ran with are
    // still in place.
    window.reset();
    test::unset_env("STANDIN_HOST_MAP");
    net::_set_ca_file_for_tests("");
  }
  // Replaces the whole map, so hosts missing from the new one return to their default answer. The
  // lock is the one the server's handler takes.
  void set_status(const std::map<std::string, int>& statuses) {
    std::lock_guard lock(mutex);
    status = statuses;
  }

  // Declared before the server, whose handler uses both the mutex and the map. Members are
  // destroyed in reverse order, so the server is gone before them.
  std::mutex mutex;
  std::map<std::string, int> status;  // by host; absent: 204 for the check endpoints, 200 otherwise
  test::LocalHttpServer server{
      true, [this](const test::SeenRequest& r) {
        std::string host = r.header("host");
        // Cuts off a port if there is one. Without a colon, find gives npos and the whole name
        // stays.
        host = host.substr(0, host.find(':'));
        std::lock_guard lock(mutex);
        test::Reply reply;
        const auto it = status.find(host);
        // A status set by the test wins over the default for either kind of address.
        reply.status = it != status.end() ? it->second : r.target.find("generate_204") != std::string::npos ? 204 : 200;
        // A 204 answer has no body by definition; the others send 4096 bytes.
        reply.body = reply.status == 204 ? "" : std::string(4096, 'x');
        return reply;
      }};
  test::TempDir res{"res"};
  test::TempDir data{"data"};
  std::unique_ptr<MainWindow> window;
};

// A missing label gives a text that matches no expected one, so the comparison fails with a
// readable message instead of a crash.
QString text_of(QLabel* label) { return label ? label->text() : QStringLiteral("<none>"); }

TEST_F(NetCheck, VerdictsThroughTheConnectedCore) {
  QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return !window->control().worker_running(); }, 30000));
  // The worker also stops after a failed start, so the end of the wait does not yet mean
  // connected. The toast text goes into the failure message.
  ASSERT_TRUE(window->control().connected()) << window->toast()->text().toStdString();
  ASSERT_EQ(read_system_proxy().first, 1);  // the comparison site goes through the core as well

  struct Case {
    std::map<std::string, int> status;
    const char* summary;
    const char* log;
  };
  // Pins the limits between the summaries: 5 is good, 4 is a warning, and 3 as well as 0 are a
  // failure. A 404 counts against a site just like a 5xx.
  const Case cases[] = {
      {{}, "✅ 全部 5 项通过，网络工作正常。", "一键网络检测：全部 5 项通过"},
      {{{"www.youtube.com", 404}}, "⚠ 4/5 项通过，个别站点波动，可尝试切换节点。", "一键网络检测：仅 4/5 项通过"},
      {{{"www.baidu.com", 503}}, "⚠ 4/5 项通过，个别站点波动，可尝试切换节点。", "一键网络检测：仅 4/5 项通过"},
      {{{"www.youtube.com", 404}, {"github.com", 500}},
       "❌ 仅 3/5 项通过，当前节点可能不可用，请切换节点或更换订阅。",
       "一键网络检测：仅 3/5 项通过"},
      {{{"www.google.com", 503},
        {"www.youtube.com", 503},
        {"github.com", 503},
        {"cp.cloudflare.com", 503},
        {"www.baidu.com", 503}},
       "❌ 仅 0/5 项通过，当前节点可能不可用，请切换节点或更换订阅。",
       "一键网络检测：仅 0/5 项通过"},
  };
  // Set after the last case, so it is true only if the handler got through all of them.
  bool ran = false;
  test::on_next_modal([&](QDialog* d) {
    auto* dlg = qobject_cast<NetCheckDialog*>(d);
    ASSERT_NE(dlg, nullptr);
    QSignalSpy done(dlg, &NetCheckDialog::done);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      set_status(c.status);
      // The dialog starts its first check by itself, possibly before the handler runs. That is why
      // the first case is the one with only default answers; the later ones start with the retry
      // button.
      if (i > 0) {
        ASSERT_TRUE(dlg->retry_button()->isEnabled());
        QTest::mouseClick(dlg->retry_button(), Qt::LeftButton);
        EXPECT_FALSE(dlg->retry_button()->isEnabled());
        EXPECT_EQ(dlg->summary()->text(), QStringLiteral("正在检测，请稍候…"));
      }
      // The spy counts over the whole life of the dialog, so case i is finished at signal i + 1.
      ASSERT_TRUE(wait_for([&] { return done.count() == static_cast<int>(i) + 1; }, 60000)) << i;
      EXPECT_EQ(dlg->summary()->text(), QString::fromUtf8(c.summary)) << i;
      for (const CheckSite& site : check_sites()) {
        // Skips the 8 characters of the scheme and stops at the next slash. For github.com that
        // slash is at position 18, and 18 - 8 = 10 characters is the host.
        const std::string host = site.url.substr(8, site.url.find('/', 8) - 8);
        const auto it = c.status.find(host);
        if (it == c.status.end()) {
          const int expect = site.url.find("generate_204") != std::string::npos ? 204 : 200;
          EXPECT_EQ(text_of(dlg->result_label(site.label)), QStringLiteral("✓ 可访问（HTTP %1）").arg(expect)) << host;
          EXPECT_TRUE(text_of(dlg->time_label(site.label)).endsWith(QStringLiteral(" ms"))) << host;
        } else {
          EXPECT_EQ(text_of(dlg->result_label(site.label)), QStringLiteral("✗ 无法访问")) << host;
          // The time column shows this text for a refused status too, although the server did
          // answer.
          EXPECT_EQ(text_of(dlg->time_label(site.label)), QStringLiteral("超时")) << host;
        }
      }
      const auto recent = app_logger::recent_buffer();
      EXPECT_TRUE(std::any_of(recent.begin(), recent.end(), [&](const app_logger::Entry& e) {
        return e.message == QString::fromUtf8(c.log);
      })) << c.log;
      // Screenshots of one good and one mixed result are enough, each in both themes.
      if (i == 0 || i == 3)
        for (const char* theme : {"light", "dark"}) {
          window->_apply_theme(QLatin1String(theme));
          test::save_shot(dlg, std::string("netcheck_") + (i == 0 ? "all_good_" : "mixed_") + theme);
        }
      window->_apply_theme(QStringLiteral("light"));
    }
    ran = true;
    dlg->accept();
  });
  QTest::mouseClick(window->dashboard()->netcheck_button(), Qt::LeftButton);
  EXPECT_TRUE(ran);
  // Every site was asked for by its own name, through the core's host map.
  std::set<std::string> asked;
  // The port is cut off, and the set merges the repeated requests of the five rounds.
  for (const auto& r : server.requests()) asked.insert(r.header("host").substr(0, r.header("host").find(':')));
  EXPECT_EQ(asked, std::set<std::string>(std::begin(HOSTS), std::end(HOSTS)));
}

TEST_F(NetCheck, WhileDisconnectedNothingRuns) {
  window->_goto(QStringLiteral("nodes"));
  QPushButton* check = nullptr;
  for (QPushButton* b : window->nodes_page()->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("🔎 一键检测")) check = b;
  ASSERT_NE(check, nullptr);
  bool seen = false;
  // Prepared before the click below, which returns only after the handler has closed the dialog.
  test::on_next_modal([&](QDialog* d) {
    auto* dlg = qobject_cast<NetCheckDialog*>(d);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("一键网络检测"));
    EXPECT_EQ(dlg->summary()->text(), QStringLiteral("⚠ 当前未连接，请先在仪表盘打开连接开关后再检测。"));
    EXPECT_FALSE(dlg->retry_button()->isEnabled());
    for (const CheckSite& site : check_sites())
      EXPECT_EQ(text_of(dlg->result_label(site.label)), QStringLiteral("未连接"));
    // The dialog must not have started a check on opening, as it does while connected.
    EXPECT_FALSE(dlg->running());
    for (const char* theme : {"light", "dark"}) {
      window->_apply_theme(QLatin1String(theme));
      test::save_shot(dlg, std::string("netcheck_disconnected_") + theme);
    }
    window->_apply_theme(QStringLiteral("light"));
    seen = true;
    dlg->reject();
  });
  QTest::mouseClick(check, Qt::LeftButton);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvane
