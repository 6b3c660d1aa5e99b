// A live switch from the node list through the real core supervisor and the stand-in core's
// controller: the selector holds the node afterwards, and the list marks it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>

#include "../ui/engine_window.h"
#include "../ui/window_fixture.h"
#include "standin/standin_harness.h"
#include "support/desktop_settings.h"
#include "support/qtest_compat.h"
#include "engine/core_path.h"
#include "ui/coremgr/core_flow.h"
#include "ui/nodes/node_dialog.h"
#include "ui/nodes/node_list_model.h"
#include "ui/nodes/node_table.h"
#include "ui/pages/nodes_page.h"
#include "ui/widgets/toast.h"

namespace orvane {
namespace {

// A hand-made socks node on loopback (a free port: nothing listens there).
Json socks(const char* id, const char* name, int port = test::free_port()) {
  return Json{{"id", id}, {"name", name}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", port}};
}

// The stand-in core as the program's core in res/core, and no system proxy yet.
void install_core(const test::TempDir& res) {
  test::install_standin_core(res.path() / "core");
  test::set_no_proxy();
}

// The real window over a profile of these nodes (the first one selected, free ports, no rules)
// written into data; its engine looks for the core in res/core. It starts on the node list.
std::unique_ptr<MainWindow> open_window(const test::TempDir& res, const test::TempDir& data, Json proxies) {
  Json profile = default_profile();
  profile["proxies"] = std::move(proxies);
  profile["selected"] = profile["proxies"][0]["id"];
  test::use_free_ports(profile);
  test::use_no_rules(profile);
  auto window = test::open_engine_window(res.path(), data.path(), profile);
  window->_goto(QStringLiteral("nodes"));
  return window;
}

TEST(NodesStandin, UseButtonSwitchesTheRunningCore) {
  test::TempDir res("res"), data("data");
  install_core(res);
  const auto owner =
      open_window(res, data, Json::array({socks("5a5a5a5a5a5a", "本地 A"), socks("6b6b6b6b6b6b", "本地 B")}));
  MainWindow& window = *owner;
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

// Without a core, the dashboard's switch and the list's "使用" open the core manager's dialog
// ("未找到 sing-box 核心"), and the batch test says what is missing and where it goes. A node the core
// rejected earlier is greyed with the reason as its tooltip.
TEST(NodesStandin, WithoutACoreEveryWayToConnectSaysWhereToPutIt) {
  test::TempDir res("res"), data("data");
  Json proxies = Json::array({socks("5a5a5a5a5a5a", "本地 A", 1080), socks("6b6b6b6b6b6b", "本地 B", 1080)});
  proxies[1]["_unusable"] = "initialize outbound[1]: parse public_key: illegal base64";
  const auto owner = open_window(res, data, std::move(proxies));
  MainWindow& window = *owner;
  ConnectionController& control = window.control();
  const QString expected = QString::fromStdString(core_missing_message(res.path()));

  const auto missing_dialog_open = [&] {
    const QDialog* dialog = window.core_flow()->missing_dialog();
    return dialog && dialog->isVisible();
  };
  QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && missing_dialog_open(); }, 30000));
  EXPECT_EQ(window.core_flow()->missing_dialog()->windowTitle(), QStringLiteral("未找到 sing-box 核心"));
  window.core_flow()->missing_dialog()->reject();
  ASSERT_TRUE(test::wait_for([&] { return !window.core_flow()->missing_dialog(); }));

  NodesPage* page = window.nodes_page();
  const int row = page->model()->row_of("5a5a5a5a5a5a");
  ASSERT_GE(row, 0);
  QTest::mouseClick(page->table()->viewport(), Qt::LeftButton, {}, page->table()->button_rect(row).center());
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && missing_dialog_open(); }, 30000));
  window.core_flow()->missing_dialog()->reject();
  EXPECT_FALSE(control.connected());

  // The batch test has no core to measure through either: it says so in the same words instead of
  // reporting a test of no node.
  window.toast()->show_msg(QString());
  QTest::mouseClick(page->btn_test_all(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !page->batch_worker(); }, 30000));
  EXPECT_EQ(window.toast()->text(), expected);
  EXPECT_EQ(page->btn_test_all()->text(), QStringLiteral("⚡ 全部测速"));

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

// A hand-made node the core rejects is kept and marked at connect; edited through the list's
// "✏ 编辑" to a form the core takes, it is in the core at the next connect. Editing the node in
// use says the change waits for that reconnect.
TEST(NodesStandin, AnEditedRejectedNodeConnectsAgain) {
  test::TempDir res("res"), data("data");
  install_core(res);
  const Json rejected{{"id", "7c7c7c7c7c7c"},    {"name", "手动 SS"},         {"type", "shadowsocks"},
                      {"server", "127.0.0.1"},   {"port", test::free_port()}, {"method", "2022-blake3-aes-128-gcm"},
                      {"password", "not a key!"}};
  const auto owner = open_window(res, data, Json::array({socks("5a5a5a5a5a5a", "本地 A"), rejected}));
  MainWindow& window = *owner;
  ConnectionController& control = window.control();
  NodesPage* page = window.nodes_page();
  const auto connect_now = [&] {
    QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
    return test::wait_for([&] { return !control.worker_running() && control.connected(); }, 30000);
  };
  const auto in_core = [&](const char* tag) {
    const auto client = control.new_client();
    return client && client->proxies().contains(tag);
  };
  const auto select = [&](const char* id) {
    const int row = page->model()->row_of(id);
    ASSERT_GE(row, 0);
    page->table()->selectionModel()->setCurrentIndex(page->model()->index(row, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  };

  ASSERT_TRUE(connect_now()) << window.toast()->text().toStdString();
  const Json* ss = window.store().find_node("7c7c7c7c7c7c");
  ASSERT_NE(ss, nullptr);  // kept, not deleted
  ASSERT_TRUE(test::wait_for([&] { return window.store().find_node("7c7c7c7c7c7c")->contains("_unusable"); }));
  EXPECT_FALSE(in_core("p-7c7c7c7c7c7c"));
  const QString tooltip =
      page->model()->index(page->model()->row_of("7c7c7c7c7c7c"), 0).data(Qt::ToolTipRole).toString();
  EXPECT_TRUE(tooltip.startsWith(QStringLiteral("不可用："))) << tooltip.toStdString();
  // The core's own words, without its level tag.
  EXPECT_TRUE(tooltip.startsWith(QStringLiteral("不可用：initialize outbound"))) << tooltip.toStdString();

  // While connected: the marked node is fixed through the list's button; the running core is left
  // as it is.
  select("7c7c7c7c7c7c");
  QString line;
  test::on_next_modal([&](QDialog* d) {
    auto* dlg = qobject_cast<NodeDialog*>(d);
    ASSERT_NE(dlg, nullptr);
    if (QLabel* l = dlg->unusable_line()) line = l->text();
    test::save_shot(dlg, "nodes_edit_unusable_dialog");
    qobject_cast<QLineEdit*>(dlg->field(QStringLiteral("secret")))->setText(QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA=="));
    QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
  });
  QTest::mouseClick(page->btn_edit(), Qt::LeftButton);
  EXPECT_EQ(line, tooltip);
  EXPECT_EQ(window.toast()->text(), QStringLiteral("已保存节点：手动 SS"));
  EXPECT_FALSE(window.store().find_node("7c7c7c7c7c7c")->contains("_unusable"));
  EXPECT_FALSE(page->model()->index(page->model()->row_of("7c7c7c7c7c7c"), 0).data(Qt::ForegroundRole).isValid());
  EXPECT_FALSE(in_core("p-7c7c7c7c7c7c"));

  // The node in use: saved, and the toast says when it counts.
  ASSERT_TRUE(test::wait_for([&] {
    control._poll();
    return control.using_tag() == std::optional<std::string>("p-5a5a5a5a5a5a");
  }));
  select("5a5a5a5a5a5a");
  test::on_next_modal([&](QDialog* d) {
    qobject_cast<QLineEdit*>(qobject_cast<NodeDialog*>(d)->field(QStringLiteral("name")))
        ->setText(QStringLiteral("本地 A2"));
    QTest::mouseClick(test::button_named(d, "Primary"), Qt::LeftButton);
  });
  QTest::mouseClick(page->btn_edit(), Qt::LeftButton);
  EXPECT_EQ(window.toast()->text(), QStringLiteral("已保存节点：本地 A2（重新连接后生效）"));
  EXPECT_TRUE(control.connected());

  // Reconnected, the core has the edited node.
  QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && !control.connected(); }, 30000));
  ASSERT_TRUE(connect_now()) << window.toast()->text().toStdString();
  EXPECT_TRUE(in_core("p-7c7c7c7c7c7c"));
  EXPECT_FALSE(window.store().find_node("7c7c7c7c7c7c")->contains("_unusable"));
  control.toggle_engine();
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && !control.connected(); }, 30000));
}

// The stored figure of node `id`, as the profile file holds it.
Json disk_latency(const test::TempDir& data, const std::string& id) {
  const Json profile = Json::parse(test::file_bytes(data.path() / "profiles.json"));
  for (const Json& n : profile["proxies"])
    if (n["id"] == id) return n.value("latency", Json("none"));
  return Json("missing");
}

// A node added while connected (a paste, a refresh) is not in the running core: the batch test
// measures only the nodes the core has, the new node keeps its figure, and the end says when it
// counts. The line's reconnect brings it into the core.
TEST(NodesStandin, BatchTestLeavesTheNodesTheRunningCoreLacks) {
  test::TempDir res("res"), data("data");
  install_core(res);
  const auto owner =
      open_window(res, data, Json::array({socks("5a5a5a5a5a5a", "本地 A"), socks("6b6b6b6b6b6b", "本地 B")}));
  MainWindow& window = *owner;
  ConnectionController& control = window.control();
  NodesPage* page = window.nodes_page();
  QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && control.connected(); }, 30000))
      << window.toast()->text().toStdString();

  Json fresh = socks("7c7c7c7c7c7c", "本地 新");
  fresh["latency"] = 123;
  window.store().data()["proxies"].push_back(fresh);
  ASSERT_TRUE(window.store().save().ok());
  ASSERT_TRUE(test::wait_for([&] { return page->new_nodes_bar()->isVisible(); }, 10000));
  EXPECT_EQ(page->new_nodes_label()->text(), QStringLiteral("1 个新节点重新连接后生效"));

  QTest::mouseClick(page->btn_test_all(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !page->batch_worker(); }, 60000));
  EXPECT_EQ(window.toast()->text(), QStringLiteral("测速完成（2 个节点），1 个新节点重新连接后生效"));
  EXPECT_EQ(disk_latency(data, "7c7c7c7c7c7c"), 123);
  EXPECT_TRUE(disk_latency(data, "5a5a5a5a5a5a").is_null());  // measured: the port is closed

  QSignalSpy states(&control, &ConnectionController::state_changed);
  QTest::mouseClick(page->btn_reconnect(), Qt::LeftButton);
  // Disconnecting, disconnected, connecting, connected.
  ASSERT_TRUE(test::wait_for(
      [&] { return states.count() >= 4 && control.state() == ConnectionController::State::connected; }, 30000))
      << window.toast()->text().toStdString();
  EXPECT_TRUE(test::wait_for([&] { return !page->new_nodes_bar()->isVisible(); }));
  const auto client = control.new_client();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->proxies().contains("p-7c7c7c7c7c7c"));
  control.toggle_engine();
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && !control.connected(); }, 30000));
}

// The core goes away while the batch test measures through it: the test stops, the nodes it had
// not measured keep their figures (nothing is saved over them), and it says why.
TEST(NodesStandin, ABatchTestWhoseCoreIsGoneKeepsTheUntestedFigures) {
  test::TempDir res("res"), data("data");
  install_core(res);
  // A proxy that takes connections and never answers: its measurements stay in flight.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  Json nodes = Json::array({socks("0a0a0a0a0a0a", "拒绝")});  // refused at once: measured first
  for (int i = 1; i <= 5; ++i) {
    const std::string id = std::string(12, static_cast<char>('0' + i));
    nodes.push_back(socks(id.c_str(), ("无应答 " + std::to_string(i)).c_str(), silent.serverPort()));
  }
  for (Json& n : nodes) n["latency"] = 500;
  const auto owner = open_window(res, data, nodes);
  MainWindow& window = *owner;
  ConnectionController& control = window.control();
  NodesPage* page = window.nodes_page();
  QStringList toasts;
  QObject::connect(page, &NodesPage::toast, page, [&](const QString& text, int) { toasts << text; });
  QTest::mouseClick(window.dashboard()->switch_button(), Qt::LeftButton);
  ASSERT_TRUE(test::wait_for([&] { return !control.worker_running() && control.connected(); }, 30000))
      << window.toast()->text().toStdString();

  QTest::mouseClick(page->btn_test_all(), Qt::LeftButton);
  ASSERT_TRUE(
      test::wait_for([&] { return page->btn_test_all()->text() == QStringLiteral("⏹ 取消测速 1/6"); }, 30000))
      << page->btn_test_all()->text().toStdString();
  control.backend().stop();  // the core ends under the running test
  ASSERT_TRUE(test::wait_for([&] { return !page->batch_worker(); }, 30000));

  EXPECT_TRUE(disk_latency(data, "0a0a0a0a0a0a").is_null());
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(disk_latency(data, std::string(12, static_cast<char>('0' + i))), 500) << i;
  ASSERT_FALSE(toasts.isEmpty());
  EXPECT_EQ(toasts.last(), QStringLiteral("核心已退出，测速中止（已测 1 个节点，其余节点保留原有结果）"));
  for (const QString& text : toasts) EXPECT_FALSE(text.startsWith(QStringLiteral("测速完成"))) << text.toStdString();
  EXPECT_TRUE(test::wait_for([&] { return !control.connected(); }, 10000));
}

}  // namespace
}  // namespace orvane
