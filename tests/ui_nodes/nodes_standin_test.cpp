// A live switch from the node list through the real core supervisor and the stand-in core's
// controller: the selector holds the node afterwards, and the list marks it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../ui/window_fixture.h"
#include "standin/standin_harness.h"
#include "support/desktop_settings.h"
#include "engine/core_path.h"
#include "ui/engine_backend.h"
#include "ui/nodes/node_list_model.h"
#include "ui/nodes/node_table.h"
#include "ui/pages/nodes_page.h"

namespace orvane {
namespace {

TEST(NodesStandin, UseButtonSwitchesTheRunningCore) {
  test::TempDir res("res"), data("data");
  std::filesystem::create_directories(res.path() / "core");
  std::filesystem::copy_file(test::standin_exe(), res.path() / "core" / test::core_exe_name());
  test::set_no_proxy();
  Json profile = default_profile();
  auto socks = [](const char* id, const char* name) {
    return Json{{"id", id}, {"name", name}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", test::free_port()}};
  };
  profile["proxies"] = Json::array({socks("5a5a5a5a5a5a", "本地 A"), socks("6b6b6b6b6b6b", "本地 B")});
  profile["selected"] = "5a5a5a5a5a5a";
  profile["settings"]["mixed_port"] = test::free_port();
  profile["settings"]["api_port"] = test::free_port();
  for (const char* k : {"ads", "cn_direct", "streaming", "lan", "privacy"}) profile["settings"]["rules"][k] = false;
  std::ofstream(data.path() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
  MainWindow::Options options;
  options.backend = make_engine_backend([](const std::string&) {}, res.path());
  options.tray = true;
  options.profile_path = QString::fromStdString(test::path_utf8(data.path() / "profiles.json"));
  MainWindow window(options);
  window.show();
  window._goto(QStringLiteral("nodes"));
  ConnectionController& control = window.control();

  QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running(); }, 30000));
  ASSERT_TRUE(control.connected()) << window.toast()->text().toStdString();

  NodesPage* page = window.nodes_page();
  const int row = page->model()->row_of("6b6b6b6b6b6b");
  ASSERT_GE(row, 0);
  QTest::mouseClick(page->table()->viewport(), Qt::LeftButton, {}, page->table()->button_rect(row).center());
  // The node's port is closed: the refused connection still times the round trip.
  ASSERT_TRUE(
      test::wait_for([&] { return window.toast()->text().startsWith(QStringLiteral("已切换：本地 B")); }, 15000))
      << window.toast()->text().toStdString();
  EXPECT_TRUE(page->model()->in_use(row));
  EXPECT_FALSE(page->model()->in_use(page->model()->row_of("5a5a5a5a5a5a")));
  const auto client = control.new_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->proxies()["select"]["now"], "p-6b6b6b6b6b6b");

  control.toggle_engine();
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && !control.connected(); }, 30000));
  EXPECT_FALSE(page->model()->in_use(row));
  EXPECT_EQ(control.new_client(), nullptr);
}

// Without a core, the dashboard's switch and the list's "使用" say the same: what is missing and
// where it goes. A node the core rejected earlier is greyed with the reason as its tooltip.
TEST(NodesStandin, WithoutACoreEveryWayToConnectSaysWhereToPutIt) {
  test::TempDir res("res"), data("data");
  Json profile = default_profile();
  auto socks = [](const char* id, const char* name) {
    return Json{{"id", id}, {"name", name}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", 1080}};
  };
  profile["proxies"] = Json::array({socks("5a5a5a5a5a5a", "本地 A"), socks("6b6b6b6b6b6b", "本地 B")});
  profile["proxies"][1]["_unusable"] = "initialize outbound[1]: parse public_key: illegal base64";
  std::ofstream(data.path() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
  MainWindow::Options options;
  options.backend = make_engine_backend([](const std::string&) {}, res.path());
  options.tray = true;
  options.profile_path = QString::fromStdString(test::path_utf8(data.path() / "profiles.json"));
  MainWindow window(options);
  window.show();
  window._goto(QStringLiteral("nodes"));
  ConnectionController& control = window.control();
  const QString expected = QString::fromStdString(core_missing_message(res.path()));

  QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running(); }, 30000));
  EXPECT_EQ(window.toast()->text(), expected);

  window.toast()->show_msg(QString());
  NodesPage* page = window.nodes_page();
  const int row = page->model()->row_of("5a5a5a5a5a5a");
  ASSERT_GE(row, 0);
  QTest::mouseClick(page->table()->viewport(), Qt::LeftButton, {}, page->table()->button_rect(row).center());
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && window.toast()->text() == expected; }, 30000))
      << window.toast()->text().toStdString();
  EXPECT_FALSE(control.connected());

  const int marked = page->model()->row_of("6b6b6b6b6b6b");
  ASSERT_GE(marked, 0);
  for (int column : {int(NodeListModel::col_name), int(NodeListModel::col_server)}) {
    const QModelIndex index = page->model()->index(marked, column);
    EXPECT_EQ(index.data(Qt::ToolTipRole).toString(),
              QStringLiteral("不可用：initialize outbound[1]: parse public_key: illegal base64"));
    EXPECT_TRUE(index.data(Qt::ForegroundRole).isValid());
  }
  EXPECT_FALSE(page->model()->index(row, NodeListModel::col_name).data(Qt::ForegroundRole).isValid());
  test::save_shot(&window, "nodes_unusable_row");
}

}  // namespace
}  // namespace orvane
