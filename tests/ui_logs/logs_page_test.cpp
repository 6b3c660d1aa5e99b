// The logs page in the real window offscreen: a day file of 100 000 lines, live entries from a
// worker thread, the filters, export of a range of days with every planted secret masked, the
// clean-up question, and the diagnostics bundle.
#include <gtest/gtest.h>
#include <zip.h>

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <map>
#include <thread>

#include "../ui/window_fixture.h"
#include "common/paths.h"
#include "log/app_logger.h"
#include "support/qtest_compat.h"
#include "ui/pages/logs_page.h"
#include "ui/theme.h"

namespace orvane {
namespace {

namespace alog = app_logger;
using test::wait_for;

// The offset counts days from today, negative for the past. The C locale keeps the digits and the
// format the same on every machine, as the log file names need.
QString day(int offset) {
  return QLocale::c().toString(QDate::currentDate().addDays(offset), QStringLiteral("yyyy-MM-dd"));
}

// A failed ASSERT leaves only this helper, not the test that called it; the test is marked failed
// but runs on. The file is flushed and closed when f goes out of scope.
void write_text(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

// A missing or unreadable file gives empty bytes. Callers that look for the absence of something
// must first check that the result is not empty.
QByteArray read_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString log_file(const QString& prefix, int offset) {
  return alog::logs_dir() + QLatin1Char('/') + prefix + QLatin1Char('-') + day(offset) + QStringLiteral(".log");
}

// The secrets a user's logs and profile may hold; none may leave in an export or a bundle.
const char* const PLANTED[] = {
    "Pl4nted-Node-Pw",                       // a node password (profile and log)
    "5e0f6a7b-8c9d-4e1f-a2b3-c4d5e6f7a8b9",  // a node UUID
    "SubTok-7H3x9Qa",                        // a subscription token in the query
    "Ctl-Secret-9f8e7d",                     // the controller secret of the generated configuration
    "wgPrivate+Key/123=",                    // a WireGuard private key
    "Bearer-Tok-55aa",                       // a header seen in a core log
    "inline-pass-77",                        // password=… in a core log line
};

// Starts from the default profile, so the settings stay complete. Each node keeps its secret under
// a different key (password, uuid, private_key), and the subscription has its token in the query
// of its address.
Json planted_profile() {
  Json p = default_profile();
  p["proxies"] = Json::array({Json{{"id", "a1a1a1a1a1a1"},
                                   {"name", "香港 01"},
                                   {"type", "trojan"},
                                   {"server", "hk.example"},
                                   {"port", 443},
                                   {"password", "Pl4nted-Node-Pw"}},
                              Json{{"id", "b2b2b2b2b2b2"},
                                   {"name", "日本 02"},
                                   {"type", "vless"},
                                   {"server", "jp.example"},
                                   {"port", 443},
                                   {"uuid", "5e0f6a7b-8c9d-4e1f-a2b3-c4d5e6f7a8b9"}},
                              Json{{"id", "c3c3c3c3c3c3"},
                                   {"name", "WG"},
                                   {"type", "wireguard"},
                                   {"server", "wg.example"},
                                   {"port", 51820},
                                   {"private_key", "wgPrivate+Key/123="}}});
  p["subscriptions"] = Json::array({Json{{"id", "s1s1s1s1s1s1"},
                                         {"name", "机场"},
                                         {"url", "https://sub.example/api/v1/client?token=SubTok-7H3x9Qa"},
                                         {"nodes", Json::array()}}});
  return p;
}

// Log files of today and two days ago (both logs) with the secrets in the shapes they take, one of
// five days ago (outside a 3-day range), and the generated configuration with its secret.
void plant_files() {
  // Three shapes in one file: a token in an address, a password in a plain sentence, and a UUID as
  // the user part of a vless link.
  const QByteArray app_lines =
      "[" + day(0).toUtf8() +
      " 08:00:00] [INFO] 下载订阅 https://sub.example/api/v1/client?token=SubTok-7H3x9Qa 失败\r\n"
      "[" +
      day(0).toUtf8() +
      " 08:00:01] [WARN] 节点 香港 01 密码 Pl4nted-Node-Pw 被拒绝\r\n"
      "[" +
      day(0).toUtf8() +
      " 08:00:02] [INFO] 导入 vless://5e0f6a7b-8c9d-4e1f-a2b3-c4d5e6f7a8b9@jp.example:443?type=tcp#JP\r\n";
  write_text(log_file(QStringLiteral("ov"), 0), app_lines);
  // Two days back is the oldest day of a 3-day range that counts today, so this file has to be in
  // the export.
  write_text(log_file(QStringLiteral("ov"), -2),
             "[" + day(-2).toUtf8() + " 09:00:00] [ERROR] controller secret Ctl-Secret-9f8e7d refused\r\n");
  write_text(log_file(QStringLiteral("core"), 0),
             "INFO[0000] clash-api: restful api listening at 127.0.0.1:9090\r\n"
             "DEBUG[0001] header Authorization: Bearer Bearer-Tok-55aa\r\n"
             "WARN[0002] outbound wg private_key=wgPrivate+Key/123= password=inline-pass-77\r\n");
  write_text(log_file(QStringLiteral("core"), -2), "INFO[0000] sing-box started (0.1s)\r\n");
  write_text(log_file(QStringLiteral("ov"), -5), "[" + day(-5).toUtf8() + " 10:00:00] [INFO] OUTSIDE-RANGE\r\n");
  // The same controller secret as in the log of two days ago, and the same node password as in the
  // profile, now in the generated file.
  Json config = {
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "Ctl-Secret-9f8e7d"}}}}},
      {"outbounds",
       Json::array({Json{{"type", "trojan"}, {"tag", "p-a1a1a1a1a1a1"}, {"password", "Pl4nted-Node-Pw"}}})}};
  write_text(QDir(app_dir()).filePath(QStringLiteral("run-config.json")),
             QByteArray::fromStdString(json_file_bytes(config)));
}

// Uses EXPECT so that one run names every secret that leaked. Empty bytes pass as well, so the
// tests also check for content that must be there.
void expect_no_secret(const QByteArray& bytes, const std::string& where) {
  for (const char* secret : PLANTED) EXPECT_FALSE(bytes.contains(secret)) << secret << " leaked in " << where;
}

// Each test starts without log files, generated configuration or buffered entries. The window is
// opened by the test and not in SetUp, because files must be planted before the page loads them.
class LogsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir(alog::logs_dir()).removeRecursively();
    QFile::remove(QDir(app_dir()).filePath(QStringLiteral("run-config.json")));
    // The buffer lives in memory and outlasts the deleted files, so entries of an earlier test
    // have to be dropped separately.
    alog::_clear_buffer();
  }
  void TearDown() override {
    // The window goes first, so that it is no longer there to read or write the files deleted
    // next.
    f.reset();
    QDir(alog::logs_dir()).removeRecursively();
    QFile::remove(QDir(app_dir()).filePath(QStringLiteral("run-config.json")));
  }
  // Opens the window, goes to the logs page and returns once its first load is over. The page
  // belongs to the window, so the pointer is good only until f is reset or replaced.
  LogsPage* open(const std::function<void(Json&)>& change = {}) {
    f = std::make_unique<test::WindowFixture>(change);
    f->window->_goto(QStringLiteral("logs"));
    LogsPage* p = f->window->logs_page();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(wait_for([p] { return !p->busy(); }, 30000));
    return p;
  }
  // To be called after anything that makes the page reload; lines read before that may still
  // belong to the old filter.
  static void settle(LogsPage* p) {
    ASSERT_TRUE(wait_for([p] { return !p->busy(); }, 30000));
  }
  // Runs `choose` on the save dialog the next call opens: it gets the proposed file name and
  // returns the path to save to ("" cancels).
  static void on_save_dialog(std::function<QString(const QString&)> choose, QString* proposed = nullptr) {
    // This only starts the polling, so it must come before the action that opens the dialog, as
    // that action blocks until the dialog closes. The proposed pointer is kept as it is and must
    // outlive the dialog.
    test::on_next_modal([choose, proposed](QDialog* dlg) {
      auto* fd = qobject_cast<QFileDialog*>(dlg);
      ASSERT_NE(fd, nullptr);
      // The object name of the name field in Qt's own file dialog; a native dialog has no such
      // child.
      const QString name = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
      if (proposed) *proposed = name;
      const QString path = choose(name);
      if (path.isEmpty()) {
        fd->reject();
        return;
      }
      fd->selectFile(path);
      // QFileDialog makes accept() protected. Through the base class it is public, and being
      // virtual it still runs the file dialog's own version.
      static_cast<QDialog*>(fd)->accept();
    });
  }
  // Finds the item by its visible text. The return ends the loop at the first match, so FAIL is
  // reached only when no item has that text. If the item opens a modal dialog, this call comes
  // back after the dialog has closed.
  void trigger(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
      if (a->text() == text) return a->trigger();
    FAIL() << "no menu item " << text.toStdString();
  }

  // The name holds Chinese characters and a space, so every export path in these tests goes
  // through both.
  test::TempDir out{"导出 目录"};
  // Null until a test opens the window, and null again after TearDown.
  std::unique_ptr<test::WindowFixture> f;
};

TEST_F(LogsPageTest, LargeDayFileShowsNewestLinesFirstAndKeepsTheLast5000) {
  QByteArray big;
  // A line takes 42 bytes: 22 for the stamp, 7 for the level, 11 for the text and 2 for the line
  // end. With 48 reserved for each, the array does not have to grow in the loop.
  big.reserve(100000 * 48);
  const QByteArray stamp = "[" + day(0).toUtf8() + " 07:00:00] ";
  // Numbers divisible by ten are WARN, which makes 10 000 of them. The filter check further down
  // relies on this.
  for (int i = 0; i < 100000; ++i)
    big +=
        stamp + (i % 10 == 0 ? "[WARN] " : "[INFO] ") + "line " + QByteArray::number(i).rightJustified(6, '0') + "\r\n";
  write_text(log_file(QStringLiteral("ov"), 0), big);

  // Built by hand and not through open(), because the listener has to be connected before the page
  // is first shown and starts to load.
  f = std::make_unique<test::WindowFixture>();
  LogsPage* p = f->window->logs_page();
  QStringList first;
  // A direct connection runs the handler inside the emit, so the copy is taken before any older
  // lines are added.
  QObject::connect(
      p, &LogsPage::first_lines, p, [&] { first = p->lines(); }, Qt::DirectConnection);
  f->window->_goto(QStringLiteral("logs"));
  ASSERT_TRUE(wait_for([p] { return !p->busy(); }, 60000));

  // The newest lines came first, alone; the older ones were added above them afterwards.
  ASSERT_FALSE(first.isEmpty());
  EXPECT_LE(first.size(), LogsPage::CHUNK);
  // No planted line contains this word. It comes from an entry the program logged at start-up,
  // after the 100 000 lines, so the first batch really is the end of the file.
  EXPECT_TRUE(first.last().contains(QStringLiteral("启动"))) << first.last().toStdString();
  const QStringList all = p->lines();
  ASSERT_EQ(all.size(), LogsPage::MAX_LINES);
  // The tail of the full list must equal the first batch, which shows that the older lines went
  // above it and left it untouched.
  EXPECT_EQ(all.mid(all.size() - first.size()), first);
  // Exactly the last 5000 entries of today, in file order.
  std::vector<alog::Entry> entries = alog::read_app(1);
  // At least, not exactly: the entries logged at start-up follow the planted ones in the same
  // file.
  ASSERT_GE(entries.size(), 100000u);
  for (int i = 0; i < LogsPage::MAX_LINES; ++i) {
    // Counts from the end. With 100 002 entries, for example, row 0 would be entry 95 002 and row
    // 4999 the last one, 100 001.
    const alog::Entry& e = entries[entries.size() - LogsPage::MAX_LINES + static_cast<size_t>(i)];
    ASSERT_EQ(all[i], LogsPage::line_text(e.time, e.level, e.message)) << i;
  }
  EXPECT_TRUE(all.first().startsWith(QLatin1Char('[')));

  // A keystroke filters the same day without reading it from the start again; the level box too.
  p->level_box()->setCurrentIndex(p->level_box()->findData(QStringLiteral("WARN")));
  // The search text is in capitals while the lines are in small letters, so a match needs a search
  // that ignores case.
  p->search_field()->setText(QStringLiteral(" LINE 09999"));
  settle(p);
  EXPECT_EQ(
      p->lines(),
      QStringList({LogsPage::line_text(entries[99990].time, QStringLiteral("WARN"), QStringLiteral("line 099990"))}));
  test::save_shot(f->window.get(), "logs_page_filtered_light");
}

TEST_F(LogsPageTest, LiveEntriesFromAWorkerThreadArriveInOrderAndThroughTheFilters) {
  LogsPage* p = open();
  std::thread writer([] {
    for (int i = 0; i < 10000; ++i) alog::info(QStringLiteral("burst %1").arg(i, 5, 10, QLatin1Char('0')));
  });
  // The join holds the GUI thread, so its event loop gets no turn until the whole burst has been
  // logged.
  writer.join();
  // Waiting for the last message alone would not do, as a load could still be changing the lines
  // above it.
  ASSERT_TRUE(wait_for([p] { return !p->busy() && p->lines().last().endsWith(QStringLiteral("burst 09999")); }, 60000));
  const QStringList all = p->lines();
  // Of 10 000 entries the last 5000 stay: row 0 is burst 05000 and row 4999 is burst 09999. A
  // lost, doubled or swapped entry would shift the numbers checked below.
  ASSERT_EQ(all.size(), LogsPage::MAX_LINES);
  for (int i = 0; i < LogsPage::MAX_LINES; ++i)
    ASSERT_TRUE(all[i].endsWith(QStringLiteral("[信息] burst %1").arg(5000 + i, 5, 10, QLatin1Char('0')))) << i;

  // Filters, on reload and on live entries alike.
  alog::_clear_buffer();
  // Both sources go, the buffer and the files, so that a reload finds nothing of the burst.
  QDir(alog::logs_dir()).removeRecursively();
  alog::info(QStringLiteral("Core started"));
  alog::warn(QStringLiteral("disk almost full"));
  alog::error(QStringLiteral("CORE crashed"));
  alog::info(QStringLiteral("<b>bold</b> & co"));
  struct Case {
    const char* level;
    const char* search;
    std::vector<const char*> shown;
  };
  // The search for core with blanks around it must find both spellings, so the blanks are dropped
  // and case does not count. The lines themselves hold no such run of blanks.
  const Case cases[] = {
      {"ALL", "", {"Core started", "disk almost full", "CORE crashed", "<b>bold</b> & co"}},
      {"WARN", "", {"disk almost full"}},
      {"ALL", "  core ", {"Core started", "CORE crashed"}},
      {"ALL", "warn", {"disk almost full"}},  // the level code is searched …
      {"ALL", "警告", {}},                    // … its display name is not
      {"ERROR", "core", {"CORE crashed"}},
  };
  // Reduces each line to the known message it ends with. Stamps and lines the program logged by
  // itself drop out, while the order on the page is kept.
  auto shown = [p] {
    std::vector<std::string> out;
    for (const QString& line : p->lines())
      for (const char* m : {"Core started", "disk almost full", "CORE crashed", "<b>bold</b> & co", "late"})
        if (line.endsWith(QLatin1String(m))) out.push_back(m);
    return out;
  };
  for (const Case& c : cases) {
    // Picks the entry by its stored code, so the test does not depend on the displayed name.
    p->level_box()->setCurrentIndex(p->level_box()->findData(QLatin1String(c.level)));
    p->search_field()->setText(QString::fromUtf8(c.search));
    QTest::mouseClick(p->refresh_button(), Qt::LeftButton);
    settle(p);
    // The expected texts are turned into std::string so that characters are compared, not
    // pointers.
    EXPECT_EQ(shown(), std::vector<std::string>(c.shown.begin(), c.shown.end())) << c.level << " / " << c.search;
  }
  // The level box on 警告: a new INFO entry is not added, a WARN entry is, at the bottom.
  p->search_field()->clear();
  p->level_box()->setCurrentIndex(p->level_box()->findData(QStringLiteral("WARN")));
  settle(p);
  // The order matters. Once the later warning is on the page, the INFO entry before it has had its
  // turn, so its absence means it was filtered out and not merely late.
  alog::info(QStringLiteral("info late"));
  alog::warn(QStringLiteral("warn late"));
  ASSERT_TRUE(wait_for([p] { return p->lines().last().endsWith(QStringLiteral("warn late")); }));
  EXPECT_FALSE(p->lines().join(QLatin1Char('\n')).contains(QStringLiteral("info late")));
  // Markup in a message is shown as it is, not as markup.
  p->level_box()->setCurrentIndex(0);
  settle(p);
  // value(0) gives an empty string when nothing matches, so the check below fails with a message
  // instead of reading past the list.
  const QString bold = p->lines().filter(QStringLiteral("bold")).value(0);
  EXPECT_TRUE(bold.endsWith(QStringLiteral("[信息] <b>bold</b> & co"))) << bold.toStdString();
  for (QTextBlock b = p->view()->document()->begin(); b.isValid(); b = b.next())
    if (b.text().contains(QStringLiteral("bold"))) {
      EXPECT_EQ(b.begin().fragment().charFormat().fontWeight(), QFont::Normal);
    }

  for (const char* theme : {"light", "dark"}) {
    f->window->_apply_theme(QLatin1String(theme));
    test::save_shot(f->window.get(), std::string("logs_page_") + theme);
  }
  f->window->_apply_theme(QStringLiteral("light"));
}

TEST_F(LogsPageTest, ExportOfARangeMasksEverySecret) {
  // The files must be there before the window opens, because the page loads as soon as it is
  // shown.
  plant_files();
  LogsPage* p = open([](Json& profile) { profile = planted_profile(); });
  QString proposed;
  const QString chosen = QString::fromStdString(out.str()) + QStringLiteral("/三天日志");
  on_save_dialog([&](const QString&) { return chosen; }, &proposed);
  trigger(p->export_menu(), QStringLiteral("导出最近 3 天"));
  // The menu action returns when the dialog closes, but the export may still be running, so the
  // file is read only after this wait.
  ASSERT_TRUE(wait_for([p] { return !p->exporting(); }, 30000));
  // Today counts as one of the three days, so the range starts two days back.
  const QString start = QDate::currentDate().addDays(-2).toString(QStringLiteral("yyyyMMdd"));
  const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
  EXPECT_EQ(proposed, QStringLiteral("Orvane代理日志_%1-%2.txt").arg(start, today));

  const QString written = chosen + QStringLiteral(".txt");  // the extension is added
  const QByteArray text = read_text(written);
  // A file that was never written reads as empty and would pass the check for secrets, so this has
  // to come first.
  ASSERT_FALSE(text.isEmpty());
  // Only the secret part may go. The subscription address keeps its host and shows *** for the
  // rest, and the vless link loses its UUID but keeps host and port.
  expect_no_secret(text, "the export");
  // Both logs of the range are there, with what is not secret; the day outside the range is not.
  for (const QString& part :
       {QString(QStringLiteral("# 文件：ov-") + day(-2) + QStringLiteral(".log")),
        QString(QStringLiteral("# 文件：core-") + day(0) + QStringLiteral(".log")),
        QStringLiteral("https://sub.example/*** 失败"), QStringLiteral("restful api listening at 127.0.0.1:9090"),
        QStringLiteral("vless://jp.example:443")})
    EXPECT_TRUE(text.contains(part.toUtf8())) << part.toStdString();
  // This text stands only in the file of five days ago.
  EXPECT_FALSE(text.contains("OUTSIDE-RANGE"));
  EXPECT_EQ(f->toast_text(), QStringLiteral("日志已导出：") + QDir::toNativeSeparators(written));

  // A name typed with the extension in capitals stays as typed; a cancelled dialog writes nothing.
  const QString upper = QString::fromStdString(out.str()) + QStringLiteral("/ONE.TXT");
  on_save_dialog([&](const QString&) { return upper; });
  trigger(p->export_menu(), QStringLiteral("导出最近 1 天"));
  ASSERT_TRUE(wait_for([p] { return !p->exporting(); }, 30000));
  EXPECT_TRUE(QFile::exists(upper));
  EXPECT_FALSE(QFile::exists(upper + QStringLiteral(".txt")));
  on_save_dialog([](const QString&) { return QString(); });
  trigger(p->export_menu(), QStringLiteral("导出最近 7 天"));
  // Two files are left from the two exports that were saved; the cancelled one added none.
  EXPECT_EQ(QDir(QString::fromStdString(out.str())).entryList(QDir::Files).size(), 2);
}

TEST_F(LogsPageTest, CleanUpAsksFirstAndDeletesOnlyWhatItSays) {
  // Four ages in two logs make eight files. Of these, the ones 10 and 40 days old are past the
  // 7-day limit.
  for (int offset : {0, -3, -10, -40})
    for (const char* prefix : {"ov", "core"})
      write_text(log_file(QLatin1String(prefix), offset), "[" + day(offset).toUtf8() + " 01:00:00] [INFO] x\r\n");
  // Keep everything at start-up: only the page's clean-up deletes here.
  LogsPage* p = open([](Json& profile) { profile["settings"]["log_keep_days"] = 0; });
  // True only when both logs of that day are there. Its negation would not prove that both are
  // gone, so deletions are checked file by file.
  auto exists = [](int offset) {
    return QFile::exists(log_file(QStringLiteral("ov"), offset)) &&
           QFile::exists(log_file(QStringLiteral("core"), offset));
  };
  // The question starts on "取消": Enter cancels and nothing goes.
  QString body;
  test::on_next_modal([&](QDialog* dlg) {
    body = dlg->findChild<QLabel*>(QStringLiteral("MsgBody"))->text();
    // The key goes to whatever has the focus when the dialog opens, so this tests the preselected
    // button and not one the test picked.
    QTest::keyClick(dlg->focusWidget(), Qt::Key_Return);
  });
  trigger(p->clean_menu(), QStringLiteral("清理 7 天前的日志"));
  EXPECT_TRUE(body.contains(QStringLiteral("确定要删除7 天前的日志吗？此操作不可恢复。"))) << body.toStdString();
  EXPECT_TRUE(exists(-10) && exists(-40));

  test::on_next_modal([](QDialog* dlg) {
    for (QPushButton* b : dlg->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("确定删除")) b->click();
  });
  trigger(p->clean_menu(), QStringLiteral("清理 7 天前的日志"));
  // One file of each deleted age is looked up, a different log each time. The count in the toast
  // covers all four: two ages times two logs.
  EXPECT_FALSE(QFile::exists(log_file(QStringLiteral("ov"), -10)) ||
               QFile::exists(log_file(QStringLiteral("core"), -40)));
  EXPECT_TRUE(exists(0) && exists(-3));
  EXPECT_EQ(f->toast_text(), QStringLiteral("已清理，删除 4 个日志文件"));
  // The clean-up logs a warning of its own, so the page has to end with that line once it has
  // reloaded.
  ASSERT_TRUE(wait_for([p] {
    return !p->busy() &&
           p->lines().last().endsWith(QStringLiteral("[警告] 手动清理日志，删除 4 个文件（7 天前的日志）"));
  }));

  // Everything, today's included (nothing holds the core log open while disconnected); the warning
  // then starts a new file of today.
  test::on_next_modal([](QDialog* dlg) {
    for (QPushButton* b : dlg->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("确定删除")) b->click();
  });
  // Four files are left from before, those of today and of three days ago in both logs, so the
  // count is 4 again.
  trigger(p->clean_menu(), QStringLiteral("清空全部日志"));
  EXPECT_FALSE(QFile::exists(log_file(QStringLiteral("core"), 0)) || QFile::exists(log_file(QStringLiteral("ov"), -3)));
  // The warning is logged after the deletion. Logged before it, the entry would have gone with the
  // file and nothing would be left to read.
  const std::vector<alog::Entry> left = alog::read_app(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message, QStringLiteral("手动清理日志，删除 4 个文件（全部日志（含今天））"));
}

// The ZIP's entries by name.
std::map<std::string, QByteArray> unzip(const QString& path) {
  std::map<std::string, QByteArray> out;
  int err = 0;
  zip_t* z = zip_open(path.toUtf8().constData(), ZIP_RDONLY, &err);
  // An archive that cannot be opened gives an empty map, which then fails the comparison of names.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // Sized to the unpacked length and filled with zeros. An entry that cannot be read still shows
    // up under its name.
    QByteArray bytes(static_cast<int>(st.size), '\0');
    zip_file_t* file = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (file) {
      zip_fread(file, bytes.data(), st.size);
      zip_fclose(file);
    }
    // The name is copied into the key here, before the archive that owns it is closed. The map
    // also sorts the entries, whatever their order in the ZIP.
    out[st.name] = bytes;
  }
  zip_close(z);
  return out;
}

TEST_F(LogsPageTest, DiagnosticsBundleHoldsEveryPartAndNoSecret) {
  plant_files();
  LogsPage* p = open([](Json& profile) { profile = planted_profile(); });
  const QString chosen = QString::fromStdString(out.str()) + QStringLiteral("/诊断");
  QString proposed;
  on_save_dialog([&](const QString&) { return chosen; }, &proposed);
  QTest::mouseClick(p->bundle_button(), Qt::LeftButton);
  EXPECT_TRUE(proposed.startsWith(QStringLiteral("Orvane代理诊断信息_"))) << proposed.toStdString();
  // The toast is the sign that the bundle is finished; reading the ZIP earlier could find it half
  // written.
  ASSERT_TRUE(wait_for([&] { return f->toast_text().startsWith(QStringLiteral("诊断信息已导出：")); }, 30000));

  const auto entries = unzip(chosen + QStringLiteral(".zip"));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : entries) {
    names.push_back(name);
    expect_no_secret(bytes, name);
  }
  const std::string d0 = day(0).toStdString(), d2 = day(-2).toStdString();
  // Sorted by bytes, so core comes before ov, the older day before today, and the Chinese name
  // after all the ASCII ones. The log of five days ago must not be in the list.
  EXPECT_EQ(names,
            (std::vector<std::string>{"logs/core-" + d2 + ".log", "logs/core-" + d0 + ".log", "logs/ov-" + d2 + ".log",
                                      "logs/ov-" + d0 + ".log", "profile.json", "run-config.json", "说明.txt"}));
  // at() throws when the entry is missing, which ends the test as a failure.
  const QString about = QString::fromUtf8(entries.at("说明.txt"));
  for (const char* part : {"程序版本：Orvane代理 1.4.18", "核心版本：", "系统平台：", "系统代理："})
    EXPECT_TRUE(about.contains(QString::fromUtf8(part))) << part << "\n" << about.toStdString();
  // The masked files are still useful: names, servers and the controller address stay.
  EXPECT_TRUE(entries.at("profile.json").contains("香港 01"));
  EXPECT_TRUE(entries.at("profile.json").contains("\"password\": \"***\""));
  EXPECT_TRUE(entries.at("run-config.json").contains("127.0.0.1:9090"));
  EXPECT_TRUE(entries.at("logs/core-" + d0 + ".log").contains("restful api listening"));
}

}  // namespace
}  // namespace orvane
