// The Windows installer script as text, line by line (code page, quoting, no path inside
// PowerShell text), and the parts of it that cmd can run: under wine on Linux, directly on Windows.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/script_launch.h"
#include "support/test_support.h"
#include "update/update_script.h"

namespace orvane::test {
namespace {

using updater::ScriptPaths;

// The batch file is written in the system's ANSI code page: on Windows the checks of its bytes need
// the Chinese one (the Windows test run sets a Chinese locale for wine).
bool ansi_is_936() {
#ifdef _WIN32
  return GetACP() == 936;
#else
  return true;  // the Linux build converts to code page 936 itself
#endif
}

ScriptPaths windows_paths(const QString& app = QStringLiteral("C:\\Program Files\\Orvane代理")) {
  const QString upd = QStringLiteral("C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update");
  return {app, app + QStringLiteral("\\Orvane代理.exe"), upd + QStringLiteral("\\new.zip"),
          upd + QStringLiteral("\\stage"), upd + QStringLiteral("\\update.log")};
}

TEST(UpdateBatch, LinesQuotePathsAndKeepThemOutOfPowerShell) {
  const QStringList lines = updater::windows_script_lines(windows_paths());
  ASSERT_GE(lines.size(), 20);
  EXPECT_EQ(lines.mid(0, 8),
            (QStringList{
                QStringLiteral("@echo off"),
                QStringLiteral("chcp 936 >nul"),
                QStringLiteral("title Orvane Update"),
                QStringLiteral("set \"APPDIR=C:\\Program Files\\Orvane代理\""),
                QStringLiteral("set \"EXE=C:\\Program Files\\Orvane代理\\Orvane代理.exe\""),
                QStringLiteral("set \"ZIP=C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update\\new.zip\""),
                QStringLiteral("set \"STAGE=C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update\\stage\""),
                QStringLiteral("set \"LOG=C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update\\update.log\""),
            }));
  EXPECT_TRUE(lines.contains(QStringLiteral("tar -xf \"%ZIP%\" -C \"%STAGE%\" >> \"%LOG%\" 2>&1")));
  EXPECT_TRUE(lines.contains(QStringLiteral("for /d %%D in (\"%STAGE%\\*\") do set \"SRC=%%~fD\"")));
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "robocopy \"%SRC%\" \"%APPDIR%\" /E /IS /IT /R:2 /W:1 /NFL /NDL /NJH /NJS /NP >> \"%LOG%\" 2>&1")));
  EXPECT_EQ(lines.last(), QStringLiteral("(goto) 2>nul & del \"%~f0\""));

  // After the five assignments no line names a path: everything goes through the variables.
  for (int i = 8; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].contains(QStringLiteral("代理")) || lines[i].contains(QStringLiteral("张三"))) << i;
    if (!lines[i].startsWith(QLatin1String("powershell"))) continue;
    // The PowerShell program is the one quoted argument; it reads the paths from $env: only, and
    // cmd expands nothing inside it.
    const int open = lines[i].indexOf(QLatin1Char('"'));
    const int close = lines[i].indexOf(QLatin1Char('"'), open + 1);
    const QString program = lines[i].mid(open + 1, close - open - 1);
    EXPECT_FALSE(program.contains(QLatin1Char('%'))) << program.toStdString();
    EXPECT_TRUE(program.contains(QLatin1String("$env:APPDIR"))) << program.toStdString();
    EXPECT_EQ(lines[i].mid(close + 1), QStringLiteral(" >> \"%LOG%\" 2>&1"));
  }
}

TEST(UpdateBatch, OddFolderNames) {
  // "%" would start a cmd variable; a trailing "\" would swallow robocopy's closing quote.
  QStringList lines = updater::windows_script_lines(windows_paths(QStringLiteral("D:\\100% 代理\\")));
  EXPECT_EQ(lines[3], QStringLiteral("set \"APPDIR=D:\\100%% 代理\""));
  lines = updater::windows_script_lines(windows_paths(QStringLiteral("D:\\")));
  EXPECT_EQ(lines[3], QStringLiteral("set \"APPDIR=D:\\.\""));
}

TEST(UpdateBatch, WrittenInCodePage936WithUtf8Fallback) {
  if (!ansi_is_936()) GTEST_SKIP() << "the system code page is not 936";
  QByteArray bytes = updater::windows_script_bytes(windows_paths());
  EXPECT_TRUE(bytes.endsWith("\r\n"));
  EXPECT_FALSE(bytes.contains("\n\n"));
  EXPECT_EQ(bytes.count("\n"), bytes.count("\r\n"));
  // "代理" in GBK is B4 FA C0 ED.
  EXPECT_TRUE(bytes.contains(QByteArray("set \"APPDIR=C:\\Program Files\\Orvane\xB4\xFA\xC0\xED\"\r\n")));
  EXPECT_FALSE(bytes.contains(QStringLiteral("代理").toUtf8()));

  // A folder name outside the code page: the whole text as UTF-8 instead of lossy bytes.
  bytes = updater::windows_script_bytes(windows_paths(QStringLiteral("C:\\Apps\\Orvane 🚀")));
  EXPECT_TRUE(bytes.contains(QStringLiteral("set \"APPDIR=C:\\Apps\\Orvane 🚀\"").toUtf8()));
  EXPECT_TRUE(bytes.contains(QStringLiteral("张三").toUtf8()));
}

// The part of the batch file that wine's cmd can run (no PowerShell, tar, robocopy or timeout),
// written in code page 936 and run with a Chinese system locale (on Windows: by this system's cmd): the assignments
// with Chinese and spaces reach cmd unchanged, the log header goes to the log, and with an empty stage the stage itself
// is the source. (Wine's cmd faults in "for /d" over a folder that has entries, so the pick of the last top-level
// folder is covered by the Linux script's run instead.)
TEST(UpdateBatch, CmdReadsTheCodePage936Assignments) {
#ifdef _WIN32
  if (!ansi_is_936()) GTEST_SKIP() << "the system code page is not 936";
  const auto win = [](const QString& p) { return QDir::toNativeSeparators(p); };
#else
  if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "wine is not installed";
  // A QString, not the concatenation object, whose references to the temporaries would dangle.
  const auto win = [](const QString& p) -> QString { return QStringLiteral("Z:") + QDir::toNativeSeparators(p); };
#endif
  TempDir dir("bat");
  const QString root = QString::fromStdString(dir.str());
  QDir(root).mkpath(QStringLiteral("stage"));
  const ScriptPaths paths{win(root + QStringLiteral("/app 目录")), win(root + QStringLiteral("/app 目录/x.exe")),
                          win(root + QStringLiteral("/new.zip")), win(root + QStringLiteral("/stage")),
                          win(root + QStringLiteral("/update.log"))};
  QStringList keep;
  for (const QString& line : updater::windows_script_lines(paths)) {
    static const char* const skipped[] = {"powershell", "tar",   "robocopy", "timeout", "chcp",  "if exist",
                                          "mkdir",      "rmdir", "del",      "copy",    "(goto)"};
    bool skip = false;
    for (const char* s : skipped) skip |= line.startsWith(QLatin1String(s));
    if (!skip) keep << line;
  }
  keep << QStringLiteral("echo [%SRC%]> \"%STAGE%\\..\\result.txt\"");
  const QByteArray utf8 = (keep.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
  const auto ansi = to_ansi_code_page(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  ASSERT_TRUE(ansi.has_value());
  std::ofstream(dir.path() / "t.bat", std::ios::binary) << *ansi;
#ifdef _WIN32
  QProcess cmd;
  cmd.setWorkingDirectory(root);
  cmd.start(QStringLiteral("cmd"), {QStringLiteral("/c"), QStringLiteral("t.bat")});
  const bool finished = cmd.waitForFinished(280000);
  QProcess& proc = cmd;
#else
  QProcess wine;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
  // Wine takes its code page from the Unix locale: a Chinese one, built for this run.
  const QString locales = root + QStringLiteral("/locale");
  QDir().mkpath(locales);
  QProcess::execute(QStringLiteral("localedef"), {QStringLiteral("-i"), QStringLiteral("zh_CN"), QStringLiteral("-f"),
                                                  QStringLiteral("UTF-8"), locales + QStringLiteral("/zh_CN.UTF-8")});
  if (!QFileInfo::exists(locales + QStringLiteral("/zh_CN.UTF-8/LC_CTYPE")))
    GTEST_SKIP() << "cannot build the zh_CN.UTF-8 locale";
  env.insert(QStringLiteral("LOCPATH"), locales);
  env.insert(QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8"));
  env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.UTF-8"));
  env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
  // A prefix of the test's own, and its wine server ended afterwards, unless the run brings one.
  const bool own_prefix = !env.contains(QStringLiteral("WINEPREFIX"));
  if (own_prefix) env.insert(QStringLiteral("WINEPREFIX"), root + QStringLiteral("/wine"));
  const auto end_server = [&] {
    if (!own_prefix) return;
    QProcess server;
    server.setProcessEnvironment(env);
    server.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
    server.waitForFinished(30000);
  };
  wine.setProcessEnvironment(env);
  wine.setWorkingDirectory(root);
  wine.start(QStringLiteral("wine"), {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("t.bat")});
  const bool finished = wine.waitForFinished(280000);
  end_server();
  QProcess& proc = wine;
#endif
  ASSERT_TRUE(finished);
  QFile result(root + QStringLiteral("/result.txt"));
  ASSERT_TRUE(result.open(QIODevice::ReadOnly)) << proc.readAllStandardError().toStdString();
  const QByteArray expected = QStringLiteral("[%1]").arg(win(root + QStringLiteral("/stage"))).toUtf8();
  const auto expected_ansi =
      to_ansi_code_page(std::string_view(expected.constData(), static_cast<size_t>(expected.size())));
  EXPECT_EQ(result.readAll().trimmed().toStdString(), *expected_ansi);
  EXPECT_TRUE(QFile::exists(root + QStringLiteral("/update.log")));  // the header line went to the log
}

}  // namespace
}  // namespace orvane::test
