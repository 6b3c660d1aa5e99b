// The subscriptions page in the real window, offscreen, with the fake core (downloads go directly
// to the local HTTPS server): add, refresh one (the selection following by name), failures that
// keep what was there, refresh all, delete (also during a download), the auto-update timer, the
// usage-info refresh and the usage warnings. Screenshots of the page, the dialog and a row with a
// warning badge in both themes go to build/screenshots.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <condition_variable>
#include <map>
#include <mutex>

#include "../ui/window_fixture.h"
#include "log/app_logger.h"
#include "nodes/subscription_text.h"
#include "subs/local_http_server.h"
#include "subs/sub_download.h"
#include "subs/sub_workers.h"
#include "support/qtest_compat.h"
#include "ui/nodes/node_list_model.h"
#include "ui/nodes/node_table.h"
#include "ui/pages/nodes_page.h"
#include "ui/pages/subs_page.h"
#include "ui/subs/sub_dialog.h"
#include "ui/subs/sub_refresh.h"
#include "ui/subs/sub_table.h"

namespace orvane {
namespace {

using test::LocalHttpServer;
using test::Reply;
using test::SeenRequest;
using test::wait_for;

const std::string TOKEN = "S3cret-Tok3n-42";
const char* const USAGE = "upload=1073741824; download=2147483648; total=10737418240";

Reply body(std::string text, bool usage = true) {
  Reply r;
  r.body = std::move(text);
  if (usage) r.headers = {{"Subscription-Userinfo", USAGE}};
  return r;
}

std::string links(std::initializer_list<const char*> names) {
  std::string out;
  int port = 443;
  for (const char* name : names) {
    out += "trojan://pw@h" + std::to_string(port) + ".example:" + std::to_string(port) + "#" + name + "\n";
    ++port;
  }
  return out;
}

// The fake core, with subscription workers that download directly (no core to fall back to).
class DirectBackend : public test::FakeBackend {
 public:
  std::unique_ptr<SubFetchWorker> sub_fetch_worker(std::vector<SubTask> tasks, ProfileSnapshot profile) override {
    return std::make_unique<SubFetchWorker>(std::move(tasks), nullptr, std::move(profile));
  }
  std::unique_ptr<InfoWorker> info_worker(std::vector<SubTask> tasks, ProfileSnapshot profile) override {
    return std::make_unique<InfoWorker>(std::move(tasks), nullptr, std::move(profile));
  }
};

// The window on a profile of the test's own, with that core behind it.
struct SubsWindow {
  explicit SubsWindow(const std::function<void(Json&)>& change) {
    Json profile = default_profile();
    if (change) change(profile);
    std::ofstream(dir.path() / "profiles.json", std::ios::binary) << _profile_bytes(profile);
    MainWindow::Options options;
    options.backend = backend;
    options.tray = true;
    options.profile_path = QString::fromStdString(test::path_utf8(dir.path() / "profiles.json"));
    window = std::make_unique<MainWindow>(options);
    window->show();
    (void)QTest::qWaitForWindowExposed(window.get());
  }
  void click_switch() const { QTest::mouseClick(window->dashboard()->switch_button(), Qt::LeftButton); }
  bool connected() const { return window->control().state() == ConnectionController::State::connected; }

  test::TempDir dir{"subs-window"};
  std::shared_ptr<DirectBackend> backend = std::make_shared<DirectBackend>();
  std::unique_ptr<MainWindow> window;
};

class SubsPageTest : public ::testing::Test {
 protected:
  // What the server answers, by path; requests wait while `hold` is set.
  struct Served {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int waiting = 0;
    std::map<std::string, Reply> replies;
  };

  void SetUp() override {
    app_logger::add_listener(this, [this](const QString&, const QString&, const QString& text) {
      std::lock_guard lock(log_mutex);
      log.push_back(text);
    });
  }
  void TearDown() override {
    set_hold(false);
    f.reset();
    app_logger::remove_listener(this);
  }

  void open(const std::function<void(Json&)>& change = {}) {
    f = std::make_unique<SubsWindow>(change);
    f->window->subs().warning_delay_ms = 0;
    shown.clear();
    auto note = [this](const QString& text, int) { shown << text; };
    QObject::connect(&f->window->subs(), &SubsController::toast, f->window.get(), note);
    QObject::connect(f->window->subs_page(), &SubsPage::toast, f->window.get(), note);
  }
  void set_reply(const std::string& path, Reply reply) {
    std::lock_guard lock(served->m);
    served->replies[path] = std::move(reply);
  }
  void set_hold(bool on) {
    {
      std::lock_guard lock(served->m);
      served->hold = on;
    }
    served->cv.notify_all();
  }
  int waiting() {
    std::lock_guard lock(served->m);
    return served->waiting;
  }
  std::string url(const std::string& path) const { return server.url(path + "?token=" + TOKEN); }

  Json sub_record(const std::string& id, const std::string& name, const std::string& path, Json nodes = Json::array()) {
    return Json{{"id", id},
                {"name", name},
                {"url", url(path)},
                {"ua", ""},
                {"nodes", std::move(nodes)},
                {"updated_at", "2026-01-01 08:00"},
                {"info", Json::array({"旧的用量"})}};
  }

  SubsPage* page() {
    f->window->_goto(QStringLiteral("subs"));
    QApplication::processEvents();
    return f->window->subs_page();
  }
  Json& subs() { return f->window->store().data()["subscriptions"]; }
  Json& data() { return f->window->store().data(); }
  bool idle() { return !f->window->subs().refreshing(); }
  QStringList toast_texts() const { return shown; }
  std::vector<std::string> log_with(const std::string& part) {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    for (const QString& line : log)
      if (line.toStdString().find(part) != std::string::npos) out.push_back(line.toStdString());
    return out;
  }
  void click_row_button(int row) {
    SubTableWidget* t = page()->table();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->button_rect(row).center());
  }
  void select_row(int row) {
    SubTableWidget* t = page()->table();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(t->model()->index(row, 0)).center());
  }
  void expect_no_token_shown() {
    std::lock_guard lock(log_mutex);
    for (const QString& line : log) EXPECT_FALSE(line.contains(QString::fromStdString(TOKEN))) << line.toStdString();
    for (const QString& t : toast_texts()) EXPECT_FALSE(t.contains(QString::fromStdString(TOKEN))) << t.toStdString();
    SubListModel* m = f->window->subs_page()->model();
    for (int r = 0; r < m->rowCount(); ++r)
      for (int c = 0; c < SubListModel::column_count; ++c)
        EXPECT_FALSE(m->index(r, c).data().toString().contains(QString::fromStdString(TOKEN)));
  }

  std::shared_ptr<Served> served = std::make_shared<Served>();
  LocalHttpServer server{true, [s = served](const SeenRequest& r) {
                           std::unique_lock lock(s->m);
                           ++s->waiting;
                           s->cv.wait(lock, [&] { return !s->hold; });
                           --s->waiting;
                           const std::string path = r.target.substr(0, r.target.find('?'));
                           const auto it = s->replies.find(path);
                           if (it != s->replies.end()) return it->second;
                           Reply missing;
                           missing.status = 404;
                           return missing;
                         }};
  std::unique_ptr<SubsWindow> f;
  QStringList shown;  // the toasts of the page and its workflow
  std::mutex log_mutex;
  QStringList log;
};

TEST_F(SubsPageTest, AddedSubscriptionShowsItsNodesAndUsage) {
  set_reply("/a", body(links({"HK 01", "JP 02"})));
  open();
  SubsPage* p = page();
  test::on_next_modal([&](QDialog* dlg) {
    auto* d = qobject_cast<SubDialog*>(dlg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("添加订阅"));
    EXPECT_EQ(d->ua_edit()->placeholderText(), QStringLiteral("留空使用默认 clash-verge 风格 UA，部分机场需自定义"));
    d->name_edit()->setText(QStringLiteral("  机场  "));
    d->url_edit()->setText(QString::fromStdString(" " + url("/a")));
    d->ua_edit()->setText(QStringLiteral("my-ua/1"));
    test::save_shot(d, "subs_dialog_" + f->window->theme_name().toStdString());
    QTest::mouseClick(test::button_named(d, "Primary"), Qt::LeftButton);
  });
  QTest::mouseClick(p->btn_add(), Qt::LeftButton);
  ASSERT_EQ(subs().size(), 1u);
  ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));

  const Json& s = subs()[0];
  EXPECT_EQ(s["name"], "机场");
  EXPECT_EQ(s["url"], url("/a"));
  EXPECT_EQ(s["ua"], "my-ua/1");
  ASSERT_EQ(s["nodes"].size(), 2u);
  EXPECT_EQ(s["nodes"][0]["source_sub"], s["id"]);
  EXPECT_NE(s["updated_at"], "从未");
  EXPECT_EQ(s["info"], Json::array({"套餐总量：10.0 GB", "已用流量：3.0 GB（30%）", "剩余流量：7.0 GB"}));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().header("User-Agent"), "my-ua/1");
  EXPECT_EQ(toast_texts(),
            QStringList({QStringLiteral("正在更新订阅：机场…"), QStringLiteral("更新成功：机场 共 2 个节点")}));
  EXPECT_EQ(log_with("订阅 机场 更新成功").size(), 1u);

  // The row: name, count, time, and the address without its token.
  SubListModel* m = p->model();
  ASSERT_EQ(m->rowCount(), 1);
  EXPECT_EQ(m->index(0, SubListModel::col_count).data().toString(), QStringLiteral("2"));
  EXPECT_EQ(m->index(0, SubListModel::col_url).data().toString(), QString::fromStdString(server.url("/a")));
  expect_no_token_shown();
  test::save_shot(f->window.get(), "subs_page_added_" + f->window->theme_name().toStdString());

  // The node list has them, and the usage card their lines.
  f->window->_goto(QStringLiteral("nodes"));
  NodesPage* nodes = f->window->nodes_page();
  EXPECT_GE(nodes->model()->row_of(s["nodes"][0]["id"].get<std::string>()), 0);
  EXPECT_TRUE(nodes->info_card()->isVisible());
  QStringList lines;
  for (QLabel* l : nodes->info_card()->findChildren<QLabel*>(QStringLiteral("InfoLine"))) lines << l->text();
  EXPECT_TRUE(lines.contains(QStringLiteral("剩余流量：7.0 GB"))) << lines.join(QLatin1Char('|')).toStdString();
}

TEST_F(SubsPageTest, AddRefusesAnAddressThatIsNotHttp) {
  open();
  test::on_next_modal([](QDialog* dlg) {
    auto* d = qobject_cast<SubDialog*>(dlg);
    d->url_edit()->setText(QStringLiteral("ftp://sub.example/x"));
    QTest::mouseClick(test::button_named(d, "Primary"), Qt::LeftButton);
  });
  QTest::mouseClick(page()->btn_add(), Qt::LeftButton);
  EXPECT_TRUE(subs().empty());
  EXPECT_EQ(toast_texts(), QStringList{QStringLiteral("请输入有效的订阅链接")});
  EXPECT_TRUE(server.requests().empty());
}

// A refresh gives every node a new id: the selection follows the selected node's name, the first
// of two same-named nodes winning, and stays as it was when the name is gone.
TEST_F(SubsPageTest, RefreshFollowsTheSelectionByName) {
  struct Case {
    const char* what;
    const char* selected;  // id of the selected node before
    std::string body;
    int expect_index;  // index of the new node that becomes selected; -1: unchanged
  };
  const Case cases[] = {
      {"same name again, twice", "old1", links({"US 03", "HK 01", "HK 01"}), 1},
      {"name gone", "old1", links({"US 03", "SG 04"}), -1},
      {"a hand-made node of that name", "own", links({"HK 01"}), 0},
  };
  for (const Case& c : cases) {
    set_reply("/s", body(c.body));
    open([&](Json& p) {
      p["proxies"] = Json::array({test::node("own", "HK 01"), test::node("old2", "copy")});
      p["proxies"][1]["source_sub"] = "s1";  // a stale copy of a subscription node
      p["subscriptions"] = Json::array(
          {sub_record("s1", "机场", "/s", Json::array({test::node("old1", "HK 01"), test::node("old3", "JP")}))});
      p["selected"] = c.selected;
    });
    click_row_button(0);
    ASSERT_TRUE(wait_for([&] { return idle(); }, 20000)) << c.what;
    const Json& nodes = subs()[0]["nodes"];
    const std::string want =
        c.expect_index < 0 ? std::string(c.selected) : nodes[c.expect_index]["id"].get<std::string>();
    EXPECT_EQ(data()["selected"], want) << c.what;
    EXPECT_EQ(data()["proxies"], Json::array({test::node("own", "HK 01")})) << c.what;
    f.reset();
  }
}

TEST_F(SubsPageTest, FailedOrEmptyRefreshKeepsWhatWasThere) {
  struct Case {
    const char* what;
    Reply reply;
    QString toast;
  };
  Reply not_found;
  not_found.status = 404;
  const Case cases[] = {
      {"404", not_found, QStringLiteral("订阅更新失败：订阅地址不存在(404)，请检查链接")},
      {"empty", body("", false), QStringLiteral("订阅内容无法识别，未解析到节点")},
      {"no node", body("hello\nworld\n"), QStringLiteral("订阅内容无法识别，未解析到节点")},
  };
  for (const Case& c : cases) {
    set_reply("/s", c.reply);
    open([&](Json& p) {
      p["subscriptions"] = Json::array({sub_record("s1", "机场", "/s", Json::array({test::node("old1", "HK 01")}))});
    });
    const Json before = subs()[0];
    click_row_button(0);
    ASSERT_TRUE(wait_for([&] { return idle(); }, 20000)) << c.what;
    EXPECT_EQ(subs()[0], before) << c.what;
    EXPECT_EQ(toast_texts().last(), c.toast) << c.what;
    f.reset();
  }
  EXPECT_EQ(log_with("订阅 机场 更新失败：订阅地址不存在(404)，请检查链接").size(), 1u);
}

// A refresh of every subscription ends with one toast that says how many downloads succeeded.
TEST_F(SubsPageTest, RefreshAllEndsWithOneToastThatCountsTheSuccesses) {
  set_reply("/a", body(links({"A1", "A2"})));
  set_reply("/c", body(links({"C1"})));
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> subs;  // name, path
    QString end;
  } cases[] = {
      {"all", {{"甲", "/a"}, {"丙", "/c"}}, QStringLiteral("全部订阅更新完成，共 3 个节点")},
      {"one failing",
       {{"甲", "/a"}, {"乙", "/missing"}, {"丙", "/c"}},
       QStringLiteral("订阅更新完成：成功 2/3，共 3 个节点")},
      {"none",
       {{"乙", "/missing"}, {"丁", "/gone"}},
       QStringLiteral("订阅更新失败（成功 0/2）：订阅地址不存在(404)，请检查链接")},
  };
  for (const auto& c : cases) {
    open([&](Json& p) {
      p["subscriptions"] = Json::array();
      int i = 0;
      for (const auto& [name, path] : c.subs)
        p["subscriptions"].push_back(sub_record("s" + std::to_string(++i), name, path));
    });
    QTest::mouseClick(page()->btn_refresh_all(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return idle(); }, 30000)) << c.what;
    EXPECT_EQ(toast_texts(), QStringList({QStringLiteral("正在后台更新 %1 个订阅…").arg(c.subs.size()), c.end}))
        << c.what;
    expect_no_token_shown();
    f.reset();
  }
  EXPECT_EQ(log_with("订阅 乙 更新失败：订阅地址不存在(404)，请检查链接").size(), 2u);
  EXPECT_EQ(log_with("订阅 甲 更新成功，2 个节点").size(), 2u);
}

// A refreshed node whose identity did not change keeps its id and figure, so a running core still
// knows it and the selection stays on it; a changed node is a new one.
TEST_F(SubsPageTest, RefreshKeepsTheIdsOfUnchangedNodes) {
  set_reply("/s", body(links({"HK 01", "US 03", "JP 02"})));
  ParsedNodes before = parse_subscription_nodes(links({"HK 01", "US 02"}));
  ASSERT_EQ(before.nodes.size(), 2u);
  before.nodes[0]["id"] = "keep01";
  before.nodes[0]["latency"] = 77;
  before.nodes[1]["id"] = "gone02";  // renamed at the provider: another node
  open([&](Json& p) {
    Json old = Json::array();
    for (Node& n : before.nodes) {
      n["source_sub"] = "s1";
      old.push_back(n);
    }
    p["subscriptions"] = Json::array({sub_record("s1", "机场", "/s", old)});
    p["selected"] = "keep01";
  });
  click_row_button(0);
  ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));
  const Json& nodes = subs()[0]["nodes"];
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["id"], "keep01");
  EXPECT_EQ(nodes[0]["latency"], 77);
  EXPECT_NE(nodes[1]["id"], "gone02");
  EXPECT_FALSE(nodes[1].contains("latency"));
  EXPECT_EQ(data()["selected"], "keep01");
}

TEST_F(SubsPageTest, RowButtonWhileRefreshAllRunsIsRefused) {
  set_reply("/a", body(links({"A1"})));
  open([&](Json& p) {
    p["subscriptions"] = Json::array({sub_record("s1", "甲", "/a"), sub_record("s2", "乙", "/a")});
  });
  set_hold(true);
  QTest::mouseClick(page()->btn_refresh_all(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return waiting() == 1; }, 10000));
  click_row_button(1);
  EXPECT_EQ(toast_texts(),
            QStringList({QStringLiteral("正在后台更新 2 个订阅…"), QStringLiteral("订阅正在更新中，请稍候…")}));
  set_hold(false);
  ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(toast_texts().last(), QStringLiteral("全部订阅更新完成，共 2 个节点"));
}

// Deleting asks first; a subscription deleted while it downloads is gone for good.
TEST_F(SubsPageTest, DeleteAsksFirstAndWinsOverARunningDownload) {
  set_reply("/a", body(links({"A1", "A2"})));
  open([&](Json& p) {
    p["proxies"] = Json::array({test::node("own", "mine"), test::node("old1", "copy")});
    p["subscriptions"] = Json::array(
        {sub_record("s1", "机场", "/a", Json::array({test::node("old1", "HK 01")})), sub_record("s2", "别的", "/a")});
  });
  QTest::mouseClick(page()->btn_delete(), Qt::LeftButton);
  EXPECT_EQ(toast_texts().last(), QStringLiteral("请先选中一个订阅"));

  set_hold(true);
  click_row_button(0);
  ASSERT_TRUE(wait_for([&] { return waiting() == 1; }, 10000));
  select_row(0);
  QString question;
  test::on_next_modal([&](QDialog* dlg) {
    for (QLabel* l : dlg->findChildren<QLabel*>())
      if (l->text().contains(QStringLiteral("确定要删除"))) question = l->text();
    dlg->reject();
  });
  QTest::mouseClick(page()->btn_delete(), Qt::LeftButton);
  EXPECT_TRUE(question.contains(QStringLiteral("确定要删除订阅「机场」及其 1 个节点吗？"))) << question.toStdString();
  EXPECT_EQ(subs().size(), 2u);

  test::on_next_modal([](QDialog* dlg) { dlg->accept(); });
  QTest::mouseClick(page()->btn_delete(), Qt::LeftButton);
  ASSERT_EQ(subs().size(), 1u);
  EXPECT_EQ(subs()[0]["id"], "s2");
  EXPECT_EQ(data()["proxies"], Json::array({test::node("own", "mine")}));
  EXPECT_EQ(toast_texts().last(), QStringLiteral("已删除订阅及其节点"));

  set_hold(false);
  ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));
  EXPECT_EQ(subs().size(), 1u);
  EXPECT_EQ(f->window->store().all_nodes().size(), 1u);
  EXPECT_TRUE(log_with("机场 更新").empty());
}

TEST_F(SubsPageTest, EditedEmptyNameStaysEmpty) {
  set_reply("/a", body(links({"A1"})));
  open([&](Json& p) { p["subscriptions"] = Json::array({sub_record("s1", "机场", "/a")}); });
  QTest::mouseClick(page()->btn_edit(), Qt::LeftButton);
  EXPECT_EQ(toast_texts().last(), QStringLiteral("请先在列表里选中一个订阅"));
  select_row(0);
  test::on_next_modal([](QDialog* dlg) {
    auto* d = qobject_cast<SubDialog*>(dlg);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("编辑订阅"));
    EXPECT_EQ(d->name_edit()->text(), QStringLiteral("机场"));
    d->name_edit()->clear();
    QTest::mouseClick(test::button_named(d, "Primary"), Qt::LeftButton);
  });
  QTest::mouseClick(page()->btn_edit(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));
  EXPECT_EQ(page()->model()->index(0, 0).data().toString(), QString());
  EXPECT_EQ(subs()[0]["nodes"].size(), 1u);
}

TEST_F(SubsPageTest, AutoUpdateTimerFollowsTheSettings) {
  struct Case {
    Json auto_update, hours;
    int interval_ms;  // 0: stopped
  };
  const Case cases[] = {
      {nullptr, nullptr, 0}, {true, nullptr, 6 * 3600000}, {true, 2, 2 * 3600000}, {false, 2, 0}, {true, 0, 0}};
  set_reply("/a", body(links({"A1"})));
  open([&](Json& p) { p["subscriptions"] = Json::array({sub_record("s1", "机场", "/a")}); });
  QTimer* timer = f->window->sub_timer();
  for (const Case& c : cases) {
    Json& settings = f->window->store().settings();
    settings.erase("sub_auto_update");
    settings.erase("sub_interval_h");
    if (!c.auto_update.is_null()) settings["sub_auto_update"] = c.auto_update;
    if (!c.hours.is_null()) settings["sub_interval_h"] = c.hours;
    f->window->_restart_sub_timer();
    EXPECT_EQ(timer->isActive(), c.interval_ms != 0) << c.auto_update << " " << c.hours;
    if (c.interval_ms) {
      EXPECT_EQ(timer->interval(), c.interval_ms);
    }
  }
  // Each tick refreshes everything, silently.
  f->window->store().settings()["sub_auto_update"] = true;
  f->window->store().settings().erase("sub_interval_h");
  f->window->_restart_sub_timer();
  timer->setInterval(20);
  ASSERT_TRUE(wait_for([&] { return subs()[0]["nodes"].size() == 1; }, 20000));
  timer->stop();
  ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));
  EXPECT_EQ(toast_texts().first(), QStringLiteral("正在后台更新 1 个订阅…"));
}

// The usage-info refresh renews the usage lines only: the node list keeps its rows, order and
// selection, and the subscription its nodes and time.
TEST_F(SubsPageTest, UsageInfoRefreshLeavesNodesOrderAndSelection) {
  set_reply("/a", body(links({"NEW"})));
  open([&](Json& p) {
    p["subscriptions"] = Json::array(
        {sub_record("s1", "机场", "/a", Json::array({test::node("n1", "HK 01"), test::node("n2", "JP 02")}))});
    p["selected"] = "n1";
  });
  double now = 1000;
  f->window->subs()._set_clock_for_tests([&] { return now; });
  f->window->_goto(QStringLiteral("nodes"));  // forces a refresh
  NodesPage* nodes = f->window->nodes_page();
  ASSERT_TRUE(wait_for([&] { return server.requests().size() == 1 && !f->window->subs().info_worker(); }, 20000));
  const int row = nodes->model()->row_of("n2");
  nodes->table()->selectionModel()->setCurrentIndex(nodes->model()->index(row, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  const Json before = subs()[0];
  QSignalSpy reset(nodes->model(), &QAbstractItemModel::modelReset);

  now += 31;  // a forced refresh needs 30 s since the last one
  f->window->_maybe_refresh_info(true);
  f->window->_maybe_refresh_info(true);  // too soon after the one just started
  ASSERT_TRUE(wait_for([&] { return server.requests().size() == 2 && !f->window->subs().info_worker(); }, 20000));
  QApplication::processEvents();
  EXPECT_EQ(subs()[0]["info"], Json::array({"套餐总量：10.0 GB", "已用流量：3.0 GB（30%）", "剩余流量：7.0 GB"}));
  EXPECT_EQ(subs()[0]["nodes"], before["nodes"]);
  EXPECT_EQ(subs()[0]["updated_at"], before["updated_at"]);
  EXPECT_EQ(data()["selected"], "n1");
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(nodes->_selected_row(), std::optional<std::string>("n2"));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().header("User-Agent"), DEFAULT_UA);

  // The 90 s tick refreshes only while connected; connecting forces one 1.5 s later.
  now += 100;
  f->window->_tick_sub_info();
  EXPECT_EQ(server.requests().size(), 2u);
  f->click_switch();
  ASSERT_TRUE(wait_for([&] { return f->connected(); }));
  ASSERT_TRUE(wait_for([&] { return server.requests().size() == 3; }, 10000));
  ASSERT_TRUE(wait_for([&] { return !f->window->subs().info_worker(); }, 20000));
  now += 80;
  f->window->_tick_sub_info();
  EXPECT_TRUE(wait_for([&] { return server.requests().size() == 4; }, 10000));
}

// A usage refresh whose request the server holds open can go at any time, without waiting for the
// server: deleted outright, released without a wait (it deletes itself once its run has ended), or
// with the whole window.
TEST_F(SubsPageTest, UsageRefreshHeldOpenCanGoAtAnyTime) {
  set_reply("/a", body(links({"NEW"})));
  set_hold(true);
  const std::vector<SubTask> task{{"s1", url("/a"), ""}};
  auto deleted = std::make_unique<InfoWorker>(task);
  deleted->start();
  ASSERT_TRUE(wait_for([&] { return waiting() == 1; }, 10000));
  deleted.reset();

  QPointer<InfoWorker> released = new InfoWorker(task);
  released->start();
  ASSERT_TRUE(wait_for([&] { return waiting() == 2; }, 10000));
  released->release(0);
  EXPECT_TRUE(wait_for([&] { return released.isNull(); }, 10000));

  open([&](Json& p) { p["subscriptions"] = Json::array({sub_record("s1", "机场", "/a")}); });
  f->window->_maybe_refresh_info(true);
  const QPointer<InfoWorker> with_window = f->window->subs().info_worker();
  ASSERT_TRUE(with_window);
  ASSERT_TRUE(wait_for([&] { return waiting() == 3; }, 10000));
  f.reset();
  EXPECT_TRUE(wait_for([&] { return with_window.isNull(); }, 10000));
}

// A plan about to end: a badge in its row and in the usage card, and one toast a day.
TEST_F(SubsPageTest, ExpiringPlanShowsABadgeAndOneToastADay) {
  const QString soon = QDate::currentDate().addDays(2).toString(QStringLiteral("yyyy-MM-dd"));
  const std::string expire =
      std::to_string(QDateTime(QDate::currentDate().addDays(2), QTime(12, 0)).toSecsSinceEpoch());
  Reply r = body(links({"A1"}));
  r.headers = {{"subscription-userinfo", std::string(USAGE) + "; expire=" + expire}};
  set_reply("/a", r);
  open([&](Json& p) {
    p["subscriptions"] = Json::array({sub_record("s1", "机场", "/a"), sub_record("s2", "稳定", "/none")});
  });
  for (int round = 0; round < 2; ++round) {
    click_row_button(0);
    ASSERT_TRUE(wait_for([&] { return idle(); }, 20000));
  }
  ASSERT_TRUE(wait_for([&] { return toast_texts().contains(QStringLiteral("订阅「机场」将于 %1 到期").arg(soon)); }));
  QApplication::processEvents();
  EXPECT_EQ(toast_texts().count(QStringLiteral("订阅「机场」将于 %1 到期").arg(soon)), 1);
  SubListModel* m = page()->model();
  EXPECT_EQ(m->index(0, 0).data(SubListModel::badge_role).toString(), QStringLiteral("即将到期"));
  EXPECT_EQ(m->index(1, 0).data(SubListModel::badge_role).toString(), QString());

  for (const char* theme : {"light", "dark"}) {
    f->window->_apply_theme(QLatin1String(theme));
    select_row(1);
    QTest::mouseMove(page()->table()->viewport(), page()->table()->visualRect(m->index(0, 1)).center());
    QApplication::processEvents();
    test::save_shot(f->window.get(), std::string("subs_badge_") + theme);
    f->window->_goto(QStringLiteral("nodes"));
    QApplication::processEvents();
    const auto warn = f->window->nodes_page()->info_card()->findChildren<QLabel*>(QStringLiteral("InfoWarn"));
    ASSERT_EQ(warn.size(), 1);
    EXPECT_EQ(warn[0]->text(), QStringLiteral("⚠ 即将到期"));
    test::save_shot(f->window.get(), std::string("subs_badge_card_") + theme);
  }
}

TEST_F(SubsPageTest, ScreenshotsOfThePageAndTheDialog) {
  open([&](Json& p) {
    p["subscriptions"] = Json::array({sub_record("s1", "机场 A", "/a", Json::array({test::node("n1", "HK 01")})),
                                      sub_record("s2", "备用订阅（很长的名字用来看省略）", "/b")});
    p["subscriptions"][1]["updated_at"] = nullptr;
    p["settings"]["theme"] = "dark";
  });
  for (const char* theme : {"light", "dark"}) {
    f->window->_apply_theme(QLatin1String(theme));
    select_row(0);
    QApplication::processEvents();
    test::save_shot(f->window.get(), std::string("subs_page_") + theme);
    SubDialog dialog(f->window.get(), QStringLiteral("编辑订阅"),
                     {QStringLiteral("机场 A"), QStringLiteral("https://sub.example/x"), {}});
    dialog.show();
    QApplication::processEvents();
    test::save_shot(&dialog, std::string("subs_dialog_") + theme);
  }
  EXPECT_EQ(page()->model()->index(1, SubListModel::col_updated).data().toString(), QStringLiteral("从未"));
}

}  // namespace
}  // namespace orvane
