// The event log against a real data folder whose path holds Chinese characters and a space.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include "common/result.h"
#include "log/app_logger.h"
#include "support/test_env.h"
#include "support/test_support.h"

namespace orvane {
namespace {

namespace alog = app_logger;

// Opens without the Text flag, so CR LF arrives as two bytes on Windows too and the line-end
// checks hold. A missing file and an empty one both give an empty string.
std::string read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

// ASSERT_TRUE returns from the function it stands in, so it needs a void one, and a failure here
// ends this helper but not the calling test. QFile creates no folders: the parent folder must
// exist first. Binary mode keeps LF and CR LF as the test spelled them.
void write_bytes(const QString& path, const std::string& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Counts from today: day(0) is today, day(-7) a week ago. The C locale keeps the digits plain
// whatever the machine's language is, as the file names need.
QString day(int offset) {
  return QLocale::c().toString(QDate::currentDate().addDays(offset), QStringLiteral("yyyy-MM-dd"));
}

// Drops time and level, so that a test can compare messages without knowing when they were logged.
std::vector<QString> messages(const std::vector<alog::Entry>& entries) {
  std::vector<QString> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

// The logger is a set of free functions with state shared by the whole process. Each test
// therefore points it at a folder of its own, empties its buffer first and takes its listener out
// afterwards.
class LogTest : public ::testing::Test {
 protected:
  // Has to run before a test's first logger call: the expected paths are built from the folder
  // that APPDATA names here. The buffer outlives a test, so without the clearing the exact sizes
  // checked below would include entries of earlier tests.
  void SetUp() override {
    test::set_env("APPDATA", tmp.str());
    alog::_clear_buffer();
  }
  // The tests' lambdas capture locals of the test body by reference. Those are gone by now, so the
  // listener must go before another test logs. Removing a key that was not registered does
  // nothing, which suits the tests without a listener.
  void TearDown() override { alog::remove_listener(this); }
  // Qt's form of the path, with '/' on every system, as the logger gives its paths.
  QString logs() const {
    return QDir::fromNativeSeparators(QString::fromStdString(tmp.str())) + QStringLiteral("/OrvaneProxy/logs");
  }

  // GoogleTest builds a new fixture object for each test, so no log files carry over from one test
  // to the next.
  test::TempDir tmp{"log"};
};

TEST_F(LogTest, PathsLiveInTheDataFolder) {
  EXPECT_EQ(alog::logs_dir(), logs());
  EXPECT_TRUE(QDir(logs()).exists());
  EXPECT_EQ(alog::app_log_path(), logs() + QStringLiteral("/ov-") + day(0) + QStringLiteral(".log"));
  // A one-digit month and day show the zero padding: 9 February gives 02-09.
  EXPECT_EQ(alog::core_log_path(QDate(2024, 2, 9)), logs() + QStringLiteral("/core-2024-02-09.log"));
}

// The level as stored: upper-cased, anything unknown becomes INFO. The file line, the ring buffer
// and the listeners all see the same entry.
TEST_F(LogTest, EntriesReachFileBufferAndListenersAlike) {
  // "warning" is no alias of WARN and falls to INFO, as does TRACE although it is already upper
  // case. The table has one row that ends as OK and one that ends as ERROR; the filter check below
  // counts on that.
  const std::vector<std::pair<QString, QString>> levels = {
      {QStringLiteral("warning"), QStringLiteral("INFO")},
      {QStringLiteral("ok"), QStringLiteral("OK")},
      {QString(), QStringLiteral("INFO")},
      {QStringLiteral("Error"), QStringLiteral("ERROR")},
      {QStringLiteral("TRACE"), QStringLiteral("INFO")},
      {QStringLiteral("debug"), QStringLiteral("DEBUG")},
      {QStringLiteral("WARN"), QStringLiteral("WARN")},
  };
  std::vector<alog::Entry> heard;
  // The comparison with the buffer follows without any waiting, so this relies on listeners being
  // called before write() returns.
  alog::add_listener(this, [&](const QString& t, const QString& l, const QString& m) { heard.push_back({t, l, m}); });
  for (const auto& [given, stored] : levels) alog::write(given, QStringLiteral("级别 ") + given);
  alog::ok(std::string("来自 std::string 的消息"));
  alog::error("plain text");

  const auto buffer = alog::recent_buffer();
  ASSERT_EQ(buffer.size(), levels.size() + 2);
  EXPECT_EQ(heard, buffer);
  std::string expected_file;
  // Rebuilds the file's text from the buffer's own time stamps, so the test need not guess the
  // clock and still compares the file byte for byte.
  for (size_t i = 0; i < buffer.size(); ++i) {
    // The last two entries came from ok() and error() and have no row in the table.
    if (i < levels.size()) {
      EXPECT_EQ(buffer[i].level, levels[i].second) << levels[i].first.toStdString();
    }
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)")).match(buffer[i].time).hasMatch());
    expected_file +=
        QStringLiteral("[%1] [%2] %3\r\n").arg(buffer[i].time, buffer[i].level, buffer[i].message).toStdString();
  }
  EXPECT_EQ(buffer[levels.size()].message, QStringLiteral("来自 std::string 的消息"));
  EXPECT_EQ(buffer.back().level, QStringLiteral("ERROR"));
  EXPECT_EQ(read_bytes(alog::app_log_path()), expected_file);

  // One OK and one ERROR row from the table, plus the ok() and error() calls, make 4.
  EXPECT_EQ(messages(alog::recent_buffer(QStringList{QStringLiteral("OK"), QStringLiteral("ERROR")})).size(), 4u);
  // The whole round trip: parsing today's file gives back the same times, levels, messages and
  // order as the buffer holds.
  EXPECT_EQ(alog::read_app(1), buffer);
  EXPECT_EQ(alog::level_cn(QStringLiteral("WARN")), QStringLiteral("警告"));
}

// Every entry is one line: text from outside (here a node name) cannot start a line of its own
// and so cannot fake an entry. The file, the ring buffer, the listeners and reading back all see
// the same one-line message.
TEST_F(LogTest, AMessageCannotForgeALine) {
  QString heard;
  alog::add_listener(this, [&](const QString&, const QString&, const QString& m) { heard = m; });
  alog::warn(QStringLiteral("节点 香港 01\r\n[2026-01-01 00:00:00] [OK] forged 已切换"));
  // CR and LF are replaced one for one, so the pair becomes two symbols. The bracketed text stays
  // readable, but as part of the message.
  const QString expect = QStringLiteral("节点 香港 01␍␊[2026-01-01 00:00:00] [OK] forged 已切换");
  EXPECT_EQ(heard, expect);
  EXPECT_EQ(alog::recent_buffer().back().message, expect);
  const auto read = alog::read_app(1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].level, QStringLiteral("WARN"));
  EXPECT_EQ(read[0].message, expect);
  const std::string file = read_bytes(alog::app_log_path());
  // One LF and one CR in the whole file: those that end the entry itself.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\r'), 1) << file;
}

// Tab is the one control character that passes. The other C0 codes and DEL become their own
// picture symbols, the Unicode line and paragraph separators and NEL share ␤, and a C1 code
// without a picture becomes U+FFFD. Picture symbols already in the text and emoji made of several
// code points stay unchanged.
TEST(LogOneLine, ControlCharactersBecomeVisibleStandIns) {
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("a\nb"), QStringLiteral("a␊b")},
      {QStringLiteral("a\r\nb\r"), QStringLiteral("a␍␊b␍")},
      {QStringLiteral("tab\tstays"), QStringLiteral("tab\tstays")},
      {QStringLiteral("\x1b[31mred"), QStringLiteral("␛[31mred")},
      {QString(QChar(0)) + QStringLiteral("nul"), QStringLiteral("␀nul")},
      {QStringLiteral("del\x7f"), QStringLiteral("del␡")},
      {QStringLiteral("nel\u0085 ls\u2028 ps\u2029"), QStringLiteral("nel␤ ls␤ ps␤")},
      {QStringLiteral("c1\u009b"), QStringLiteral("c1\uFFFD")},
      {QStringLiteral("🇭🇰 香港 ✈️ ␊ kept"), QStringLiteral("🇭🇰 香港 ✈️ ␊ kept")},
      {QString(), QString()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(alog::one_line(in), out) << in.toStdString();
}

// The time is not checked, so "t" will do, but the level must be a known one in upper case. The
// message starts after the level's bracket and one space, and may hold brackets itself; a line
// that ends right at that bracket is an entry with an empty message.
TEST(LogParse, ParseLine) {
  struct Case {
    QString line;
    // No value means that the line is not an entry, which differs from an entry with an empty
    // message.
    std::optional<alog::Entry> expect;
  };
  auto entry = [](const char* t, const char* l, const char* m) {
    return alog::Entry{QString::fromUtf8(t), QString::fromUtf8(l), QString::fromUtf8(m)};
  };
  const std::vector<Case> cases = {
      {QStringLiteral("[2024-01-02 03:04:05] [OK] 已连接"), entry("2024-01-02 03:04:05", "OK", "已连接")},
      {QStringLiteral("[t] [ERROR] a ] b [c]"), entry("t", "ERROR", "a ] b [c]")},
      {QStringLiteral("[t] [INFO] "), entry("t", "INFO", "")},
      {QStringLiteral("[t] [INFO]"), entry("t", "INFO", "")},
      {QStringLiteral("[t] [TRACE] x"), std::nullopt},
      {QStringLiteral("[t] [info] x"), std::nullopt},
      {QStringLiteral("continuation line"), std::nullopt},
      {QStringLiteral(" [t] [INFO] x"), std::nullopt},
      {QStringLiteral("[no closing bracket"), std::nullopt},
      {QStringLiteral("[t] [INFO no closing"), std::nullopt},
      {QStringLiteral("[t]"), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(alog::_parse_line(c.line), c.expect) << c.line.toStdString();
}

TEST_F(LogTest, ReadAppSpansDaysOldestFirst) {
  // Yesterday's file as another writer may leave it: LF line ends, bytes that are not UTF-8,
  // a level nobody writes, a continuation line.
  write_bytes(alog::app_log_path(QDate::currentDate().addDays(-1)),
              "[y1] [INFO] 昨天\n[y2] [TRACE] skipped\nno prefix\n[y3] [ERROR] bad \xff\xfe bytes\r\n");
  // A period counts today as its first day: 3 days reach back to the day before yesterday, so this
  // file stays out, while 6 days just include it.
  write_bytes(alog::app_log_path(QDate::currentDate().addDays(-5)), "[old] [INFO] too old\r\n");
  alog::info(QStringLiteral("今天"));

  const std::vector<QString> three_days = messages(alog::read_app(3));
  // The two bytes that are not UTF-8 are dropped, which leaves the spaces from both sides of them
  // next to each other. The TRACE line and the line without a prefix are skipped without ending
  // the read.
  EXPECT_EQ(three_days,
            (std::vector<QString>{QStringLiteral("昨天"), QStringLiteral("bad  bytes"), QStringLiteral("今天")}));
  EXPECT_EQ(messages(alog::read_app(1)), (std::vector<QString>{QStringLiteral("今天")}));
  EXPECT_TRUE(alog::read_app(0).empty());
  EXPECT_EQ(messages(alog::read_app(3, QStringList{QStringLiteral("ERROR")})),
            (std::vector<QString>{QStringLiteral("bad  bytes")}));
  // The old entry, yesterday's two valid ones and today's.
  EXPECT_EQ(alog::read_app(6).size(), 4u);
}

TEST_F(LogTest, RingBufferKeepsTheLatest2000) {
  // One entry more than the buffer holds, so exactly the first, "1", is pushed out.
  for (int i = 1; i <= 2001; ++i) alog::debug(QString::number(i));
  const auto buffer = alog::recent_buffer();
  ASSERT_EQ(buffer.size(), 2000u);
  EXPECT_EQ(buffer.front().message, QStringLiteral("2"));
  EXPECT_EQ(buffer.back().message, QStringLiteral("2001"));
}

TEST_F(LogTest, ListenerRegistration) {
  int calls = 0;
  auto count = [&](const QString&, const QString&, const QString&) { ++calls; };
  alog::add_listener(this, count);
  alog::add_listener(this, count);  // the same key again: still one listener
  alog::info("one");
  EXPECT_EQ(calls, 1);
  alog::remove_listener(this);
  alog::remove_listener(this);  // not registered any more: no error
  alog::info("two");
  EXPECT_EQ(calls, 1);
}

// A file that cannot be written loses the line on disk only.
TEST_F(LogTest, UnwritableFileLosesOnlyTheLine) {
  // A folder in the file's place makes opening fail for root as well, which taking away write
  // permission would not.
  QDir().mkpath(alog::app_log_path());  // a folder where today's file should be
  QString heard;
  alog::add_listener(this, [&](const QString&, const QString&, const QString& m) { heard = m; });
  alog::error(QStringLiteral("仍然可见"));
  EXPECT_EQ(heard, QStringLiteral("仍然可见"));
  EXPECT_EQ(alog::recent_buffer().back().message, QStringLiteral("仍然可见"));
}

// Eight writers at once: every line whole, none lost, the buffer in file order; a listener that
// throws does not keep the next one from hearing every entry.
TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  // The thread number must stay one digit, as the pattern below matches a single one.
  constexpr int kThreads = 8;
  constexpr int kEach = 250;  // 2000 in all: the ring buffer holds every entry
  // Atomic, since the listener may run on several writer threads at the same time.
  std::atomic<int> heard{0};
  int thrower = 0;
  // An exception that got out of write() would leave the thread's function and end the whole test
  // program, so the logger has to catch it. The key is just an address; the value of the variable
  // is not used.
  alog::add_listener(&thrower, [](const QString&, const QString&, const QString&) { throw std::runtime_error("x"); });
  alog::add_listener(this, [&](const QString&, const QString&, const QString&) { heard.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        alog::write(QString::fromLatin1(i % 2 ? "OK" : "WARN"),
                    QStringLiteral("线程 %1 条目 %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))));
    });
  // The counts, the file and the buffer are final once all writers have ended.
  for (auto& th : threads) th.join();
  // TearDown removes the listener keyed by the fixture and not this one, which would otherwise go
  // on throwing in later tests.
  alog::remove_listener(&thrower);
  EXPECT_EQ(heard.load(), kThreads * kEach);

  const std::string file = read_bytes(alog::app_log_path());
  size_t crlf_lines = 0;
  for (size_t pos = 0; (pos = file.find("\r\n", pos)) != std::string::npos; pos += 2) ++crlf_lines;
  EXPECT_EQ(crlf_lines, static_cast<size_t>(kThreads * kEach));
  // Equal to the number of CR LF pairs, so there is no LF without its CR.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), kThreads * kEach);  // no line end but the CR LF ones

  const auto from_file = alog::read_app(1);
  // Holds if an entry takes the same place in the file and in the buffer, even when two threads
  // write at once.
  EXPECT_EQ(from_file, alog::recent_buffer());
  std::map<int, int> next;  // per writer: the entry number expected next
  // Anchored at both ends, with exactly 40 x: a line cut short or mixed with another one does not
  // match.
  const QRegularExpression shape(QStringLiteral(R"(^线程 (\d) 条目 (\d+) x{40}$)"));
  for (const auto& e : from_file) {
    const auto m = shape.match(e.message);
    ASSERT_TRUE(m.hasMatch()) << e.message.toStdString();
    const int t = m.captured(1).toInt();
    // Writers may alternate in any way, but each one's entries must appear in the order it wrote
    // them. A missing map key starts at 0, which is each writer's first entry number.
    EXPECT_EQ(m.captured(2).toInt(), next[t]++);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

// Compares the whole export as one string, put together from header(), the section titles and
// block(). The time of the export cannot be known beforehand, so exported() replaces it with the
// "T" that header() writes.
class ExportTest : public LogTest {
 protected:
  // Lies outside the logs folder, and its name holds Chinese characters and a space.
  QString dest() const { return QString::fromStdString(tmp.str()) + QStringLiteral("/导出 日志.txt"); }
  // The export file with its time stamp line checked and blanked.
  std::string exported(int days) {
    const Result<QString> done = alog::export_logs(days, dest());
    EXPECT_TRUE(done.ok()) << done.error();
    if (done.ok()) {
      EXPECT_EQ(*done, dest());
    }
    std::string text = read_bytes(dest());
    const std::string label = "导出时间：";
    // Positions count UTF-8 bytes, not characters: the label's five characters take 15 bytes, and
    // the stamp runs from there to the line's CR LF.
    const size_t at = text.find(label);
    EXPECT_NE(at, std::string::npos);
    const size_t end = text.find("\r\n", at);
    const QString stamp = QString::fromStdString(text.substr(at + label.size(), end - at - label.size()));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)")).match(stamp).hasMatch());
    text.replace(at + label.size(), end - at - label.size(), "T");
    return text;
  }
  // The start date is passed in and not worked out from the days, so the tests state the expected
  // range themselves: 2 days start at day(-1), and 0 days at day(0).
  static std::string header(const QString& start, int days) {
    return QStringLiteral("Orvane代理 运行日志\r\n导出时间：T\r\n日志范围：%1 至 %2（最近 %3 天）\r\n")
               .arg(start, day(0))
               .arg(days)
               .toStdString() +
           std::string(70, '=') + "\r\n\r\n";
  }
  // The content must bring its own final CR LF. The CR LF in front then makes the blank line
  // before the next block.
  static std::string block(const QString& name, const std::string& content) {
    const std::string hashes(60, '#');
    return "\r\n" + hashes + "\r\n# 文件：" + name.toStdString() + "\r\n" + hashes + "\r\n" + content;
  }
};

const std::string APP_TITLE = "【一、软件运行日志】\r\n";
// The text before it already ends in CR LF, so the two at its start leave two blank lines between
// the sections.
const std::string CORE_TITLE = "\r\n\r\n【二、代理核心日志（sing-box 全量，供排查连接问题）】\r\n";
const std::string NONE = "（暂无）\r\n";

TEST_F(ExportTest, NothingToExport) {
  EXPECT_EQ(exported(0), header(day(0), 0) + APP_TITLE + NONE + CORE_TITLE + NONE);
}

TEST_F(ExportTest, BothLogsOfSeveralDays) {
  write_bytes(alog::app_log_path(QDate::currentDate().addDays(-1)), "[a] [INFO] 昨天\n");
  alog::ok(QStringLiteral("今天"));
  // Today's line holds a time stamp, so the expected text is taken from the file itself.
  const std::string today_line = read_bytes(alog::app_log_path());
  // Without a line end at its close, to show that the export adds one; yesterday's application log
  // has a bare LF, which the export turns into CR LF.
  write_bytes(alog::core_log_path(), "core line 1\r\ncore line 2");
  write_bytes(alog::core_log_path(QDate::currentDate().addDays(-9)), "outside the range\r\n");

  EXPECT_EQ(exported(2),
            header(day(-1), 2) + APP_TITLE +
                block(QStringLiteral("ov-") + day(-1) + QStringLiteral(".log"), "[a] [INFO] 昨天\r\n") +
                block(QStringLiteral("ov-") + day(0) + QStringLiteral(".log"), today_line) + CORE_TITLE +
                block(QStringLiteral("core-") + day(0) + QStringLiteral(".log"), "core line 1\r\ncore line 2\r\n"));
  // One day, no core log of today: the core section says so.
  QFile::remove(alog::core_log_path());
  // Writes to the same destination as the export above; the exact match shows that the longer
  // earlier text is replaced completely.
  EXPECT_EQ(exported(1), header(day(0), 1) + APP_TITLE +
                             block(QStringLiteral("ov-") + day(0) + QStringLiteral(".log"), today_line) + CORE_TITLE +
                             NONE);
}

TEST_F(ExportTest, UnwritableDestinationFails) {
  // A folder at the destination's path, so no file can be put there.
  QDir().mkpath(dest());
  const Result<QString> done = alog::export_logs(1, dest());
  EXPECT_FALSE(done.ok());
  EXPECT_FALSE(done.error().empty());
}

// Exporting onto a log file, by any name for it, is refused and the log stays whole: writing the
// export there would lose the log.
TEST_F(ExportTest, ALogFileIsNeverTheDestination) {
  namespace fs = std::filesystem;
  alog::info(QStringLiteral("今天的日志"));
  write_bytes(alog::core_log_path(), "core output\r\n");
  // The exports below ask for 30 days, so this file would not be part of them; it is refused as a
  // destination all the same.
  write_bytes(alog::app_log_path(QDate(2020, 1, 1)), "[t] [INFO] 很久以前\r\n");  // outside any period
  const fs::path today = test::utf8_path(alog::app_log_path().toStdString());
  const fs::path logs_path = today.parent_path();
  // A hard link is a second name with a path of its own, so comparing paths, even resolved ones,
  // would not find it out. Today's file must exist by now, which the info() call above sees to.
  fs::create_hard_link(today, tmp.path() / "hard link.log");
#ifndef Q_OS_WIN
  // Left out on Windows, where creating a symbolic link normally needs a special privilege.
  fs::create_symlink(today, tmp.path() / "soft link.log");
#endif
  // Taken before the first attempt and compared after each one, so damage to any log file shows up
  // under the target that caused it.
  std::map<fs::path, std::string> before;
  for (const auto& entry : fs::directory_iterator(logs_path))
    before[entry.path()] = read_bytes(QString::fromStdString(test::path_utf8(entry.path())));

  std::vector<fs::path> targets = {
      today,
      logs_path / ".." / "logs" / today.filename(),
      test::utf8_path(alog::core_log_path().toStdString()),
      test::utf8_path(alog::app_log_path(QDate(2020, 1, 1)).toStdString()),
      tmp.path() / "hard link.log",
  };
#ifndef Q_OS_WIN
  targets.push_back(tmp.path() / "soft link.log");
#endif
  for (const fs::path& target : targets) {
    SCOPED_TRACE(test::path_utf8(target));
    const Result<QString> done = alog::export_logs(30, QString::fromStdString(test::path_utf8(target)));
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().find("不能导出到日志文件本身"), std::string::npos) << done.error();
    for (const auto& [file, bytes] : before)
      EXPECT_EQ(read_bytes(QString::fromStdString(test::path_utf8(file))), bytes) << test::path_utf8(file);
  }
}

#ifndef Q_OS_WIN
// The export is put together first and replaces the destination in one step: when an application
// log cannot be read, an older file at the destination stays as it was.
TEST_F(ExportTest, FailedExportLeavesTheDestinationAsItWas) {
  write_bytes(dest(), "an earlier export\r\n");
  // This opens without trouble, but reading from its start fails, since nothing is mapped at
  // address 0. The failure thus comes in the middle of the export. Nothing may be logged before
  // this line: the link cannot be created where today's file already exists.
  std::filesystem::create_symlink("/proc/self/mem", test::utf8_path(alog::app_log_path().toStdString()));
  const Result<QString> done = alog::export_logs(1, dest());
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("ov-" + day(0).toStdString() + ".log"), std::string::npos) << done.error();
  EXPECT_EQ(read_bytes(dest()), "an earlier export\r\n");
  EXPECT_FALSE(QFile::exists(dest() + QStringLiteral(".export-tmp")));
}

// The logs hold node names and server messages: the folder is 0700 and every file 0600 from the
// moment it exists, whatever the umask; an open logs folder of an older version is narrowed.
TEST_F(ExportTest, LogFilesArePrivateFromTheStart) {
  namespace fs = std::filesystem;
  // With nothing masked, the modes seen below are exactly those the logger asks for and not the
  // result of a strict umask. The umask belongs to the whole process, so the old one is put back
  // at the end.
  const mode_t old_umask = ::umask(0);
  alog::info("first");
  const fs::path logs_path = test::utf8_path(logs().toStdString());
  EXPECT_EQ(fs::status(logs_path).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(logs_path.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(test::utf8_path(alog::app_log_path().toStdString())).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(alog::export_logs(1, dest()).ok());
  // The export lies outside the private folder, so its own mode has to protect it.
  EXPECT_EQ(fs::status(test::utf8_path(dest().toStdString())).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(logs_path, fs::perms(0755));
  alog::info("second");
  // The next entry is enough to narrow the folder; no restart is needed.
  EXPECT_EQ(fs::status(logs_path).permissions(), fs::perms::owner_all);
  ::umask(old_umask);
}
#endif

// All these files are created now, so their age can come from nothing but the name. The limit is
// inclusive: with 7 days, the file of day -7 stays and that of day -8 goes.
TEST_F(LogTest, CleanupByDateInTheName) {
  const std::vector<std::pair<QString, bool>> files = {
      // name, present after cleanup(7)
      {QStringLiteral("ov-") + day(0) + QStringLiteral(".log"), true},
      {QStringLiteral("core-") + day(-7) + QStringLiteral(".log"), true},
      {QStringLiteral("ov-") + day(-8) + QStringLiteral(".log"), false},
      {QStringLiteral("core-") + day(-30) + QStringLiteral(".log"), false},
      {QStringLiteral("update-") + day(-30) + QStringLiteral(".log"), false},  // any word-dash-date
      {QStringLiteral("ov-2024-13-40.log"), true},                             // not a date
      {QStringLiteral("notes.log"), true},
      {QStringLiteral("ov-") + day(-30) + QStringLiteral(".txt"), true},
      {QStringLiteral("ov-") + day(-30) + QStringLiteral(".log.1"), true},
  };
  // Creates the folder, which write_bytes() does not do.
  alog::logs_dir();
  for (const auto& [name, kept] : files) write_bytes(logs() + QLatin1Char('/') + name, "x\r\n");

  // At startup 0 and negative numbers delete nothing, whereas cleanup() further down takes the
  // same numbers literally.
  EXPECT_EQ(alog::startup_cleanup(0), 0);  // keep for ever
  EXPECT_EQ(alog::startup_cleanup(-3), 0);
  // The ov file of day -8 and the core and update files of day -30.
  EXPECT_EQ(alog::startup_cleanup(7), 3);
  for (const auto& [name, kept] : files)
    EXPECT_EQ(QFile::exists(logs() + QLatin1Char('/') + name), kept) << name.toStdString();
  // Deletes the core file of day -7, the last dated one older than today.
  EXPECT_EQ(alog::cleanup(0), 1);   // only today's stay
  // With -1 the oldest day kept is tomorrow, so today's file is too old as well.
  EXPECT_EQ(alog::cleanup(-1), 1);  // today's go too
  EXPECT_FALSE(QFile::exists(alog::app_log_path()));
  // Logging goes on after its file was deleted: the next entry creates a new one.
  alog::info("again");
  EXPECT_TRUE(QFile::exists(alog::app_log_path()));
}

}  // namespace
}  // namespace orvane
