// The node list page in the real window, offscreen, with the fake core: sources, chips, folding,
// search and sort, the painted use button, switching (connecting first when disconnected) and the
// batch latency test with cancel. Screenshots of the page in both themes go to build/screenshots.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../ui/window_fixture.h"
#include "support/qtest_compat.h"
#include "ui/nodes/node_list_model.h"
#include "ui/nodes/node_table.h"
#include "ui/nodes/switch_worker.h"
#include "ui/pages/nodes_page.h"
#include "ui/theme.h"

namespace orvane {
namespace {

using test::node;
using test::wait_for;
using test::WindowFixture;

const char* const LONG_NAME = "甲乙丙丁戊己庚辛壬癸子丑寅";  // 13 characters

Json typed(const std::string& id, const std::string& name, const std::string& type, Json latency) {
  Json n = node(id, name);
  n["type"] = type;
  n["server"] = id + ".example.net";
  n["latency"] = std::move(latency);
  return n;
}

Json sub(const std::string& id, const std::string& name, Json nodes, Json info = Json::array()) {
  return Json{{"id", id},
              {"name", name},
              {"url", "https://sub.example/" + id},
              {"nodes", std::move(nodes)},
              {"info", std::move(info)}};
}

// Hand-made nodes, a subscription with a long name and usage lines, one without nodes, one more.
void three_sources(Json& p) {
  p["proxies"] = Json::array({typed("l1", "香港 01", "shadowsocks", 300), typed("l2", "日本 02", "socks", nullptr)});
  Json info = Json::array();
  for (int i = 1; i <= 7; ++i) info.push_back("第 " + std::to_string(i) + " 行：剩余流量 12.5 GB");
  p["subscriptions"] = Json::array(
      {sub("s1", LONG_NAME,
           Json::array({typed("a1", "Tokyo 1", "vmess", 50), typed("a2", "Seoul 2", "trojan", -1),
                        typed("a3", "Dallas 3", "vmess", 120)}),
           info),
       sub("s2", "空订阅", Json::array()), sub("s3", "备用", Json::array({typed("b1", "US 1", "hysteria2", 900)}))});
}

NodesPage* open_page(WindowFixture& f) {
  f.window->_goto(QStringLiteral("nodes"));
  QApplication::processEvents();
  return f.window->nodes_page();
}

// The rows as ids, headers as "#" and their group key.
std::vector<std::string> rows(NodesPage* p) {
  std::vector<std::string> out;
  for (int r = 0; r < p->model()->rowCount(); ++r)
    out.push_back(p->model()->is_header(r) ? "#" + p->model()->group_key(r).toStdString() : p->model()->node_id(r));
  return out;
}

QStringList chip_texts(NodesPage* p) {
  QStringList out;
  for (QPushButton* c : p->chips()) out << c->text();
  return out;
}

QString checked_chip(NodesPage* p) {
  for (QPushButton* c : p->chips())
    if (c->isChecked()) return c->text();
  return {};
}

QString header_text(NodesPage* p, const QString& key) {
  for (int r = 0; r < p->model()->rowCount(); ++r)
    if (p->model()->group_key(r) == key) return p->model()->index(r, 0).data().toString();
  return {};
}

void click_row(NodesPage* p, int row, int column = 0) {
  const QRect rect = p->table()->visualRect(p->model()->index(row, column));
  QTest::mouseClick(p->table()->viewport(), Qt::LeftButton, {}, rect.center());
}

void click_use(NodesPage* p, const std::string& id) {
  const int row = p->model()->row_of(id);
  ASSERT_GE(row, 0) << id;
  p->table()->scrollTo(p->model()->index(row, 0));
  QTest::mouseClick(p->table()->viewport(), Qt::LeftButton, {}, p->table()->button_rect(row).center());
}

Json disk_profile(WindowFixture& f) {
  std::ifstream in(f.dir.path() / "profiles.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

TEST(NodesPage, SourcesMakeGroupsChipsAndAFilterThatFallsBack) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  EXPECT_EQ(chip_texts(p), QStringList({QStringLiteral("★ 全部节点"), QStringLiteral("★ 本地节点 · 2"),
                                        QStringLiteral("甲乙丙丁戊己庚辛壬癸子丑… · 3"), QStringLiteral("备用 · 1")}));
  EXPECT_EQ(checked_chip(p), QStringLiteral("★ 全部节点"));
  EXPECT_EQ(rows(p), (std::vector<std::string>{"#local", "l1", "l2", "#sub:s1", "a1", "a2", "a3", "#sub:s3", "b1"}));
  EXPECT_EQ(header_text(p, QStringLiteral("sub:s1")),
            QStringLiteral("▼ ") + QString::fromUtf8(LONG_NAME) + QStringLiteral("\u3000·\u30003 个节点"));

  QTest::mouseClick(p->chips().at(3), Qt::LeftButton);
  EXPECT_EQ(checked_chip(p), QStringLiteral("备用 · 1"));
  EXPECT_EQ(rows(p), (std::vector<std::string>{"#sub:s3", "b1"}));

  // The filtered subscription goes away: every group shows again under "★ 全部节点".
  f.window->store().data()["subscriptions"].erase(2);
  ASSERT_TRUE(f.window->store().save().ok());
  EXPECT_EQ(checked_chip(p), QStringLiteral("★ 全部节点"));
  EXPECT_EQ(chip_texts(p).size(), 3);
  EXPECT_EQ(rows(p), (std::vector<std::string>{"#local", "l1", "l2", "#sub:s1", "a1", "a2", "a3"}));
}

TEST(NodesPage, EmptyProfileShowsOneChipAndTestsNothing) {
  WindowFixture f;
  NodesPage* p = open_page(f);
  EXPECT_EQ(chip_texts(p), QStringList{QStringLiteral("★ 全部节点")});
  EXPECT_EQ(checked_chip(p), QStringLiteral("★ 全部节点"));
  EXPECT_EQ(p->model()->rowCount(), 0);
  EXPECT_TRUE(p->info_card()->isHidden());
  QTest::mouseClick(p->btn_test_all(), Qt::LeftButton);
  EXPECT_EQ(f.toast_text(), QStringLiteral("没有可测速的节点"));
  EXPECT_EQ(f.backend->batches.load(), 0);
  EXPECT_EQ(p->batch_worker(), nullptr);
}

// No node at all: a short line and the two ways to add some instead of an empty table. A search that
// hides every row is not that.
TEST(NodesPage, EmptyStateOffersPasteAndSubscriptions) {
  for (const char* theme_name : {"light", "dark"}) {
    WindowFixture f;
    f.window->_apply_theme(QLatin1String(theme_name));
    NodesPage* p = open_page(f);
    ASSERT_TRUE(p->empty_state()->isVisible());
    EXPECT_FALSE(p->table()->isVisible());
    test::save_shot(f.window.get(), std::string("nodes_page_empty_") + theme_name);
    QPushButton* paste = nullptr;
    QPushButton* subs = nullptr;
    for (QPushButton* b : p->empty_state()->findChildren<QPushButton*>()) {
      if (b->text().contains(QStringLiteral("粘贴"))) paste = b;
      if (b->text().contains(QStringLiteral("订阅"))) subs = b;
    }
    ASSERT_TRUE(paste && subs);
    QTest::mouseClick(subs, Qt::LeftButton);
    EXPECT_EQ(f.window->current_page(), QStringLiteral("subs"));

    f.window->_goto(QStringLiteral("nodes"));
    test::on_next_modal([](QDialog* dlg) {
      dlg->findChild<QTextEdit*>(QStringLiteral("PasteText"))
          ->setPlainText(QStringLiteral("trojan://pw@a.example:443#A"));
      QTest::mouseClick(test::button_named(dlg, "Primary"), Qt::LeftButton);
    });
    QTest::mouseClick(paste, Qt::LeftButton);
    EXPECT_EQ(f.toast_text(), QStringLiteral("导入了 1 个节点"));
    EXPECT_TRUE(wait_for([&] { return p->table()->isVisible(); }));
    EXPECT_FALSE(p->empty_state()->isVisible());
    p->search_box()->setText(QStringLiteral("nothing matches this"));
    EXPECT_FALSE(p->empty_state()->isVisible());
  }
}

TEST(NodesPage, HeaderClickFoldsAndUnfolds) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  click_row(p, 3);  // the header of s1
  EXPECT_EQ(header_text(p, QStringLiteral("sub:s1")),
            QStringLiteral("▶ ") + QString::fromUtf8(LONG_NAME) + QStringLiteral("\u3000·\u30003 个节点"));
  EXPECT_EQ(rows(p), (std::vector<std::string>{"#local", "l1", "l2", "#sub:s1", "#sub:s3", "b1"}));
  click_row(p, 3);
  EXPECT_EQ(rows(p), (std::vector<std::string>{"#local", "l1", "l2", "#sub:s1", "a1", "a2", "a3", "#sub:s3", "b1"}));
  // A double click on a header folds and unfolds; it never uses a node.
  QTest::mouseDClick(p->table()->viewport(), Qt::LeftButton, {},
                     p->table()->visualRect(p->model()->index(0, 0)).center());
  QApplication::processEvents();
  EXPECT_EQ(f.backend->starts.load(), 0);
  EXPECT_FALSE(f.window->store().data().value("selected", Json()).is_string());
}

TEST(NodesPage, SearchAndSortByLatency) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  const struct {
    const char* typed;
    std::vector<std::string> rows;
  } cases[] = {
      {"日本", {"#local", "l2"}},          // name
      {"VMESS", {"#sub:s1", "a1", "a3"}},  // type, any case
      {"a3.example", {"#sub:s1", "a3"}},   // server
      {"zzz", {}},                         // nothing: no headers either
  };
  for (const auto& c : cases) {
    p->search_box()->clear();
    // Typed one character at a time (the key simulator knows no CJK keys).
    for (const QChar ch : QString::fromUtf8(c.typed)) p->search_box()->insert(ch);
    EXPECT_EQ(rows(p), c.rows) << c.typed;
  }
  p->search_box()->clear();
  // The latency header sorts each group: figures fastest first, then time-outs, then no figure.
  p->table()->horizontalHeader()->sectionClicked(NodeListModel::col_latency);
  EXPECT_EQ(rows(p), (std::vector<std::string>{"#local", "l1", "l2", "#sub:s1", "a1", "a3", "a2", "#sub:s3", "b1"}));
  EXPECT_EQ(p->model()->headerData(NodeListModel::col_latency, Qt::Horizontal).toString(), QStringLiteral("延迟 ↑"));
  p->table()->horizontalHeader()->sectionClicked(NodeListModel::col_latency);
  EXPECT_EQ(rows(p)[4], "a1");
  EXPECT_EQ(rows(p)[5], "a2");
}

TEST(NodesPage, SelectionAndScrollSurviveARefresh) {
  WindowFixture f([](Json& p) {
    for (int i = 0; i < 200; ++i) p["proxies"].push_back(node("n" + std::to_string(i), "节点 " + std::to_string(i)));
  });
  NodesPage* p = open_page(f);
  NodeTableWidget* t = p->table();
  t->scrollTo(p->model()->index(120, 0), QAbstractItemView::PositionAtTop);
  const int top = t->rowAt(0);
  ASSERT_GT(top, 100);
  click_row(p, top + 2, NodeListModel::col_server);
  ASSERT_EQ(p->_selected_row(), p->model()->node_id(top + 2));
  // Any change of the profile rebuilds the rows.
  f.window->store().data()["proxies"].push_back(node("new", "新节点"));
  ASSERT_TRUE(f.window->store().save().ok());
  EXPECT_EQ(p->model()->rowCount(), 202);
  EXPECT_EQ(p->_selected_row(), p->model()->node_id(top + 2));
  EXPECT_EQ(t->rowAt(0), top);
}

TEST(NodesPage, HoverFollowsTheMouseAndLeavesWithIt) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  NodeTableWidget* t = p->table();
  QTest::mouseMove(t->viewport(), t->visualRect(p->model()->index(1, 0)).center());
  EXPECT_TRUE(wait_for([&] { return t->_hover_row == 1; }));
  EXPECT_FALSE(t->hover_on_button());
  QTest::mouseMove(t->viewport(), t->button_rect(2).center());
  EXPECT_TRUE(wait_for([&] { return t->_hover_row == 2 && t->hover_on_button(); }));
  // Scrolling moves other rows under the still pointer: the bar goes with the pointer, not the row.
  const QPoint pointer = t->button_rect(2).center();
  t->verticalScrollBar()->setValue(1);
  EXPECT_EQ(t->_hover_row, t->rowAt(pointer.y()));
  EXPECT_NE(t->_hover_row, 2);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(t->viewport(), &leave);
  EXPECT_EQ(t->_hover_row, -1);
}

// A pixel of the painted button, a few pixels inside its left edge.
QColor button_pixel(NodesPage* p, int row) {
  const QRect r = p->table()->button_rect(row);
  return p->table()->viewport()->grab().toImage().pixelColor(r.left() + 6, r.center().y());
}

TEST(NodesPage, UseButtonConnectsThenSwitchesLive) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  p->set_switch_measure([](const Json& n) -> std::optional<int> {
    return n.value("id", std::string()) == "b1" ? std::nullopt : std::optional<int>(7);
  });
  const QColor good = theme::LIGHT.good;

  // Disconnected: the node is stored and the connection starts with it.
  EXPECT_NE(button_pixel(p, 2), good);
  f.backend->hold();
  click_use(p, "l2");
  EXPECT_FALSE(p->model()->in_use(2));  // no mark while the core is not up
  f.backend->release();
  ASSERT_TRUE(wait_for([&] { return f.connected(); }));
  EXPECT_EQ(f.backend->starts.load(), 1);
  EXPECT_EQ(f.window->store().data()["selected"], "l2");
  EXPECT_EQ(disk_profile(f)["selected"], "l2");
  EXPECT_EQ(f.toast_text(), QStringLiteral("已连接：日本 02"));
  // The connection re-selects the stored node and measures it through the core: let that land.
  ASSERT_TRUE(wait_for([&] { return f.dash()->card_lat()->text() == QStringLiteral("42 ms"); }));
  EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：日本 02"));
  EXPECT_TRUE(p->model()->in_use(p->model()->row_of("l2")));
  EXPECT_EQ(button_pixel(p, p->model()->row_of("l2")), good);  // "使用中" in the palette's green
  EXPECT_NE(button_pixel(p, p->model()->row_of("l1")), good);

  click_use(p, "l2");
  EXPECT_EQ(f.toast_text(), QStringLiteral("该节点正在使用中"));

  // Connected: the mark moves at once, the controller switches, the round trip is shown; the two
  // rows involved repaint, the table is not rebuilt.
  QSignalSpy resets(p->model(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(p->model(), &QAbstractItemModel::dataChanged);
  click_use(p, "l1");
  EXPECT_EQ(f.toast_text(), QStringLiteral("正在切换到 香港 01…"));
  EXPECT_TRUE(p->model()->in_use(p->model()->row_of("l1")));
  EXPECT_FALSE(p->model()->in_use(p->model()->row_of("l2")));
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("已切换：香港 01（7 ms）"); }));
  EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("7 ms"));
  EXPECT_EQ(f.window->control().using_tag(), "p-l1");
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(changes.count(), 2);
  for (const auto& change : changes) EXPECT_EQ(change.at(0).toModelIndex().row(), change.at(1).toModelIndex().row());
  EXPECT_EQ(p->_selected_row(), "l1");
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    EXPECT_EQ(f.backend->core->selected.back(), "p-l1");
  }
  EXPECT_EQ(f.backend->starts.load(), 1);

  // Without a round trip: switched, no figure, the card keeps the last one.
  click_use(p, "b1");
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("已切换：US 1"); }));
  EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("7 ms"));

  // The controller refuses; the keyboard uses the current row.
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->refuse_select = "代理组不存在";
  }
  click_row(p, p->model()->row_of("a1"), NodeListModel::col_server);
  QTest::keyClick(p->table(), Qt::Key_Return);
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("切换失败：代理组不存在，建议更换节点"); }));
}

// A point a worker thread waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock l(m);
    ++arrived;
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
  int count() {
    std::lock_guard l(m);
    return arrived;
  }
};

// Lets every answer that the controller thread has queued for the UI thread arrive.
void drain_controller(ConnectionController& control) {
  bool drained = false;
  control._run_on_controller_thread([&drained] {
    QMetaObject::invokeMethod(
        qApp, [&drained] { drained = true; }, Qt::QueuedConnection);
  });
  ASSERT_TRUE(wait_for([&] { return drained; }));
}

// Only the latest switch of the live connection reaches the toast, the node in use and the
// latency card: not a switch that a newer one replaced, not one whose core died before it answered.
TEST(NodesPage, OnlyTheLatestSwitchOfTheLiveConnectionIsShown) {
  // The watchdog's restart is tested apart: here the dead core ends the connection.
  WindowFixture f([](Json& p) {
    three_sources(p);
    p["settings"]["auto_restart_core"] = false;
  });
  NodesPage* p = open_page(f);
  auto held_l1 = std::make_shared<Gate>();
  auto held_a3 = std::make_shared<Gate>();
  p->set_switch_measure([held_l1, held_a3](const Json& n) -> std::optional<int> {
    const std::string id = n.value("id", std::string());
    if (id == "l1") held_l1->pass();
    if (id == "a3") held_a3->pass();
    return id == "a1" ? 9 : 5;
  });
  click_use(p, "l2");
  ASSERT_TRUE(wait_for([&] { return f.connected(); }));
  ASSERT_TRUE(wait_for([&] { return f.dash()->card_lat()->text() == QStringLiteral("42 ms"); }));

  click_use(p, "l1");
  ASSERT_TRUE(wait_for([&] { return held_l1->count() == 1; }));
  QPointer<SwitchWorker> replaced(p->switch_worker());
  click_use(p, "a1");
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("已切换：Tokyo 1（9 ms）"); }));
  held_l1->release();  // the replaced switch answers after all
  ASSERT_TRUE(wait_for([&] { return replaced.isNull(); }));
  EXPECT_EQ(f.toast_text(), QStringLiteral("已切换：Tokyo 1（9 ms）"));
  EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("9 ms"));
  EXPECT_EQ(f.window->control().using_tag(), "p-a1");
  EXPECT_TRUE(p->model()->in_use(p->model()->row_of("a1")));

  click_use(p, "a3");
  ASSERT_TRUE(wait_for([&] { return held_a3->count() == 1; }));
  QPointer<SwitchWorker> late(p->switch_worker());
  f.backend->kill_core();
  f.window->control()._poll();
  ASSERT_EQ(f.toast_text(), QStringLiteral("核心已退出，已恢复直连"));
  held_a3->release();
  ASSERT_TRUE(wait_for([&] { return late.isNull(); }));
  EXPECT_EQ(f.toast_text(), QStringLiteral("核心已退出，已恢复直连"));
  EXPECT_NE(f.dash()->card_lat()->text(), QStringLiteral("5 ms"));
}

// The connection selects the stored node again right after connecting and measures it; a switch
// the user made meanwhile keeps its own figure on the card.
TEST(NodesPage, TheReselectAfterConnectLeavesANewerSwitchsFigure) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  p->set_switch_measure([](const Json&) { return std::optional<int>(7); });
  auto held = std::make_shared<Gate>();
  f.backend->core->delay_fn = [held](const std::string&) -> std::optional<int> {
    held->pass();
    return 42;
  };
  click_use(p, "l2");
  ASSERT_TRUE(wait_for([&] { return f.connected(); }));
  ASSERT_TRUE(wait_for([&] { return held->count() == 1; }));  // the stored node is being measured
  click_use(p, "l1");
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("已切换：香港 01（7 ms）"); }));
  held->release();
  drain_controller(f.window->control());
  EXPECT_EQ(f.dash()->card_lat()->text(), QStringLiteral("7 ms"));
}

// The dashboard's node line names what the core's selector uses: a stored node the start left out
// (unusable) connects through the automatic group and says so, a refused switch leaves the line on
// the node the core still uses, and the periodic read corrects the line in manual mode too.
TEST(NodesPage, TheNodeLineFollowsTheCoresSelector) {
  WindowFixture f([](Json& p) {
    three_sources(p);
    p["proxies"][0]["_unusable"] = "initialize outbound[0]: unknown method";
    p["selected"] = "l1";
  });
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->proxies = Json{{"select", {{"now", "auto"}}}, {"auto", {{"now", "p-a1"}}}};
    for (const char* id : {"l2", "a1", "a2", "a3", "b1"})
      f.backend->core->proxies[std::string("p-") + id] = Json::object();
  }
  NodesPage* p = open_page(f);
  f.click_switch();
  ASSERT_TRUE(wait_for([&] { return f.connected(); }));
  EXPECT_EQ(f.toast_text(), QStringLiteral("已连接（自动选择最快节点）"));
  ASSERT_TRUE(wait_for([&] { return f.dash()->node_text() == QStringLiteral("当前节点：自动选择（Tokyo 1）"); }));
  EXPECT_TRUE(f.window->control().auto_mode());
  EXPECT_EQ(f.window->control().using_tag(), "p-a1");

  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->refuse_select = "代理组不存在";
  }
  click_use(p, "l2");
  EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：日本 02"));  // while it switches
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("切换失败：代理组不存在，建议更换节点"); }));
  EXPECT_TRUE(wait_for([&] { return f.dash()->node_text() == QStringLiteral("当前节点：自动选择（Tokyo 1）"); }));
  EXPECT_EQ(f.window->control().using_tag(), "p-a1");
  EXPECT_TRUE(p->model()->in_use(p->model()->row_of("a1")));

  // Something else moved the selector to a node of its own: the periodic read shows it.
  {
    std::lock_guard<std::mutex> l(f.backend->core->m);
    f.backend->core->refuse_select.reset();
    f.backend->core->proxies["select"]["now"] = "p-b1";
  }
  for (int i = 0; i < 5; ++i) f.window->control()._poll();
  EXPECT_TRUE(wait_for([&] { return f.dash()->node_text() == QStringLiteral("当前节点：US 1"); }));
  EXPECT_FALSE(f.window->control().auto_mode());
  EXPECT_EQ(f.window->control().using_tag(), "p-b1");
}

// Nodes the running core does not have (added after it started) are counted on one line above the
// table with a reconnect; using one stores it for that reconnect instead of asking the core for a
// node it does not know.
TEST(NodesPage, NodesNewToTheRunningCoreWaitForAReconnect) {
  for (const char* theme_name : {"light", "dark"}) {
    WindowFixture f(three_sources);
    f.window->_apply_theme(QLatin1String(theme_name));
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      f.backend->core->proxies = Json{{"select", {{"now", "p-l2"}}}, {"auto", {{"now", ""}}}};
      for (const char* id : {"l1", "l2", "a1", "a2", "a3"})
        f.backend->core->proxies[std::string("p-") + id] = Json::object();
    }
    NodesPage* p = open_page(f);
    EXPECT_FALSE(p->new_nodes_bar()->isVisible());
    click_use(p, "l2");
    ASSERT_TRUE(wait_for([&] { return f.connected(); }));
    ASSERT_TRUE(wait_for([&] { return p->new_nodes_bar()->isVisible(); }));
    EXPECT_EQ(p->new_nodes_label()->text(), QStringLiteral("1 个新节点重新连接后生效"));

    click_use(p, "b1");
    EXPECT_EQ(f.toast_text(), QStringLiteral("US 1 是新节点，重新连接后生效"));
    EXPECT_EQ(f.window->store().data()["selected"], "b1");
    EXPECT_EQ(f.window->control().using_tag(), "p-l2");
    EXPECT_EQ(f.dash()->node_text(), QStringLiteral("当前节点：日本 02"));
    drain_controller(f.window->control());
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      for (const std::string& tag : f.backend->core->selected) EXPECT_NE(tag, "p-b1");
    }
    test::save_shot(f.window.get(), std::string("nodes_page_new_nodes_") + theme_name);

    // One click: disconnected and connected again, now with the node.
    {
      std::lock_guard<std::mutex> l(f.backend->core->m);
      f.backend->core->proxies["p-b1"] = Json::object();
      f.backend->core->proxies["select"]["now"] = "p-b1";  // the stored node is the new start's default
    }
    QTest::mouseClick(p->btn_reconnect(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return f.backend->starts.load() == 2 && f.connected(); }));
    EXPECT_EQ(f.backend->stops.load(), 1);
    EXPECT_EQ(f.toast_text(), QStringLiteral("已连接：US 1"));
    EXPECT_TRUE(wait_for([&] { return !p->new_nodes_bar()->isVisible(); }));
  }
}

TEST(NodesPage, BatchTestWritesResultsAndCancels) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  std::vector<QString> log;
  QObject::connect(f.window.get(), &MainWindow::log_entry,
                   [&](const QString&, const QString&, const QString& text) { log.push_back(text); });
  f.backend->core->batch_delays["l1"] = 80;
  f.backend->core->batch_delays["l2"] = std::nullopt;
  f.backend->core->batch_hold_after = 2;

  QSignalSpy resets(p->model(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(p->model(), &QAbstractItemModel::dataChanged);
  QTest::mouseClick(p->btn_test_all(), Qt::LeftButton);
  EXPECT_EQ(f.toast_text(), QStringLiteral("正在经各节点实测真实延迟…"));
  ASSERT_TRUE(wait_for([&] { return p->btn_test_all()->text() == QStringLiteral("⏹ 取消测速 2/6"); }));
  // Each result repaints its own row only.
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(changes.count(), 2);
  EXPECT_EQ(changes.at(0).at(0).toModelIndex().row(), p->model()->row_of("l1"));
  EXPECT_EQ(changes.at(1).at(1).toModelIndex().row(), p->model()->row_of("l2"));
  EXPECT_EQ(f.window->store().find_node("l1")->at("latency"), 80);
  QTest::mouseClick(p->btn_test_all(), Qt::LeftButton);
  EXPECT_EQ(f.toast_text(), QStringLiteral("正在取消测速…"));
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("测速已取消"); }));
  EXPECT_EQ(p->btn_test_all()->text(), QStringLiteral("⚡ 全部测速"));
  EXPECT_EQ(p->batch_worker(), nullptr);
  EXPECT_TRUE(wait_for(
      [&] { return !log.empty() && log.back() == QStringLiteral("批量测速结束，完成 2 个节点（用户取消）"); }));
  Json disk = disk_profile(f);
  EXPECT_EQ(disk["proxies"][0]["latency"], 80);
  EXPECT_TRUE(disk["proxies"][1]["latency"].is_null());
  EXPECT_EQ(disk["subscriptions"][0]["nodes"][0]["latency"], 50);  // not reached: unchanged

  // A full run, with a folded group: its records get their figures all the same.
  f.backend->core->batch_hold_after = -1;
  click_row(p, 3);
  QTest::mouseClick(p->btn_test_all(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return f.toast_text() == QStringLiteral("测速完成（6 个节点）"); }));
  disk = disk_profile(f);
  EXPECT_EQ(disk["subscriptions"][0]["nodes"][1]["latency"], 100);
  EXPECT_TRUE(disk["proxies"][1]["latency"].is_null());
  EXPECT_EQ(f.backend->batches.load(), 2);
}

TEST(NodesPage, UsageCardShowsSixLinesAndFolds) {
  WindowFixture f(three_sources);
  NodesPage* p = open_page(f);
  ASSERT_FALSE(p->info_card()->isHidden());
  const QList<QFrame*> cards = p->info_card()->findChildren<QFrame*>(QStringLiteral("InfoChip"));
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards[0]->findChildren<QLabel*>(QStringLiteral("InfoLine")).size(), 6);
  EXPECT_EQ(cards[0]->findChild<QLabel*>(QStringLiteral("InfoChipTitle"))->toolTip(), QString::fromUtf8(LONG_NAME));
  QTest::mouseClick(p->btn_info_toggle(), Qt::LeftButton);
  EXPECT_EQ(p->btn_info_toggle()->text(), QStringLiteral("展开 ▼"));
  EXPECT_EQ(p->info_card()->height(), 48);
  // A refresh keeps the card folded.
  ASSERT_TRUE(f.window->store().save().ok());
  EXPECT_TRUE(p->info_scroll()->isHidden());
  QTest::mouseClick(p->btn_info_toggle(), Qt::LeftButton);
  EXPECT_EQ(p->btn_info_toggle()->text(), QStringLiteral("收起 ▲"));
  EXPECT_EQ(p->info_card()->maximumHeight(), 212);
  // Usage lines gone from every subscription: the card hides.
  for (Json& s : f.window->store().data()["subscriptions"]) s["info"] = Json::array();
  ASSERT_TRUE(f.window->store().save().ok());
  EXPECT_TRUE(p->info_card()->isHidden());
}

TEST(NodesPage, Screenshots) {
  for (const char* theme_name : {"light", "dark"}) {
    WindowFixture f(three_sources);
    f.window->_apply_theme(QLatin1String(theme_name));
    f.window->resize(1120, 900);  // every row in view
    NodesPage* p = open_page(f);
    click_use(p, "l2");
    ASSERT_TRUE(wait_for([&] { return f.connected(); }));
    click_row(p, p->model()->row_of("a3"), NodeListModel::col_server);
    // From elsewhere first: the previous window left the pointer on that very spot.
    QTest::mouseMove(p->table()->viewport(), QPoint(5, 5));
    QTest::mouseMove(p->table()->viewport(), p->table()->button_rect(p->model()->row_of("a1")).center());
    const bool hovering = wait_for([&] { return p->table()->hover_on_button(); });
    test::save_shot(f.window.get(), std::string("nodes_page_") + theme_name);
    EXPECT_TRUE(hovering);
  }
}

}  // namespace
}  // namespace orvane
