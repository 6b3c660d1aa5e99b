// The Windows installer script as text, line by line (code page, quoting, no path inside
// PowerShell text), and the parts of it that cmd can run: under wine on Linux, directly on Windows.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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
  return {app,
          app + QStringLiteral("\\Orvane代理.exe"),
          upd + QStringLiteral("\\new.zip"),
          upd + QStringLiteral("\\stage"),
          upd + QStringLiteral("\\update.log"),
          4242};
}

TEST(UpdateBatch, LinesQuotePathsAndKeepThemOutOfPowerShell) {
  const QStringList lines = updater::windows_script_lines(windows_paths(), 936);
  ASSERT_GE(lines.size(), 20);
  EXPECT_EQ(lines.mid(0, 9),
            (QStringList{
                QStringLiteral("@echo off"),
                QStringLiteral("chcp 936 >nul"),
                QStringLiteral("title Orvane Update"),
                QStringLiteral("set \"APPDIR=C:\\Program Files\\Orvane代理\""),
                QStringLiteral("set \"EXE=C:\\Program Files\\Orvane代理\\Orvane代理.exe\""),
                QStringLiteral("set \"ZIP=C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update\\new.zip\""),
                QStringLiteral("set \"STAGE=C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update\\stage\""),
                QStringLiteral("set \"LOG=C:\\Users\\张三\\AppData\\Local\\Temp\\ov_update\\update.log\""),
                QStringLiteral("set \"OVPID=4242\""),
            }));
  EXPECT_TRUE(lines.contains(QStringLiteral("tar -xf \"%ZIP%\" -C \"%STAGE%\" >> \"%LOG%\" 2>&1")));
  EXPECT_TRUE(lines.contains(QStringLiteral("for /d %%D in (\"%STAGE%\\*\") do set \"SRC=%%~fD\"")));
  EXPECT_TRUE(lines.contains(QStringLiteral(
      "robocopy \"%SRC%\" \"%APPDIR%\" /E /IS /IT /R:2 /W:1 /NFL /NDL /NJH /NJS /NP >> \"%LOG%\" 2>&1")));
  EXPECT_EQ(lines.last(), QStringLiteral("(goto) 2>nul & del \"%~f0\""));
  // A folder that is not our installation is refused before anything is ended or copied.
  const int refuse = lines.indexOf(QStringLiteral("if not exist \"%APPDIR%\\assets\\\" goto refuse"));
  ASSERT_GT(refuse, 0);
  EXPECT_EQ(lines[refuse - 1], QStringLiteral("if not exist \"%EXE%\" goto refuse"));
  for (int i = 0; i < refuse; ++i) EXPECT_FALSE(lines[i].startsWith(QLatin1String("powershell"))) << i;
  EXPECT_GT(lines.indexOf(QStringLiteral(":refuse")), lines.indexOf(QStringLiteral("(goto) 2>nul & del \"%~f0\"")));

  // After the assignments no line names a path: everything goes through the variables.
  for (int i = 9; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].contains(QStringLiteral("代理")) || lines[i].contains(QStringLiteral("张三"))) << i;
    if (!lines[i].startsWith(QLatin1String("powershell"))) continue;
    // The PowerShell program is the one quoted argument; it reads the paths from $env: only, and
    // cmd expands nothing inside it.
    const int open = lines[i].indexOf(QLatin1Char('"'));
    const int close = lines[i].indexOf(QLatin1Char('"'), open + 1);
    const QString program = lines[i].mid(open + 1, close - open - 1);
    EXPECT_FALSE(program.contains(QLatin1Char('%'))) << program.toStdString();
    EXPECT_TRUE(program.contains(QLatin1String("$env:EXE"))) << program.toStdString();
    EXPECT_EQ(lines[i].mid(close + 1), QStringLiteral(" >> \"%LOG%\" 2>&1"));
  }
}

TEST(UpdateBatch, OddFolderNames) {
  // "%" would start a cmd variable; a trailing "\" would swallow robocopy's closing quote.
  QStringList lines = updater::windows_script_lines(windows_paths(QStringLiteral("D:\\100% 代理\\")), 936);
  EXPECT_EQ(lines[3], QStringLiteral("set \"APPDIR=D:\\100%% 代理\""));
  lines = updater::windows_script_lines(windows_paths(QStringLiteral("D:\\")), 936);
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
  EXPECT_TRUE(bytes.contains("\r\nchcp 936 >nul\r\n"));  // cmd reads on in the code page the bytes are in

  // A folder name outside the code page: the whole text as UTF-8 instead of lossy bytes, and the
  // "chcp" line says so.
  bytes = updater::windows_script_bytes(windows_paths(QStringLiteral("C:\\Apps\\Orvane 🚀")));
  EXPECT_TRUE(bytes.contains(QStringLiteral("set \"APPDIR=C:\\Apps\\Orvane 🚀\"").toUtf8()));
  EXPECT_TRUE(bytes.contains(QStringLiteral("张三").toUtf8()));
  EXPECT_TRUE(bytes.contains("\r\nchcp 65001 >nul\r\n"));
  EXPECT_FALSE(bytes.contains("chcp 936"));
}

// Runs a batch file of `root` by cmd in `root` (on Linux: wine's cmd with a Chinese system locale
// and a prefix of its own under `root`); false when cmd did not finish, with its errors in `err`.
// The wine server is ended when the object goes.
class CmdRunner {
 public:
  explicit CmdRunner(QString root) : _root(std::move(root)) {
#ifndef _WIN32
    _env = QProcessEnvironment::systemEnvironment();
    _env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // Wine takes its code page from the Unix locale: a Chinese one, built for this run.
    const QString locales = _root + QStringLiteral("/locale");
    QDir().mkpath(locales);
    QProcess::execute(QStringLiteral("localedef"), {QStringLiteral("-i"), QStringLiteral("zh_CN"), QStringLiteral("-f"),
                                                    QStringLiteral("UTF-8"), locales + QStringLiteral("/zh_CN.UTF-8")});
    _ready = QFileInfo::exists(locales + QStringLiteral("/zh_CN.UTF-8/LC_CTYPE"));
    _env.insert(QStringLiteral("LOCPATH"), locales);
    _env.insert(QStringLiteral("LANG"), QStringLiteral("zh_CN.UTF-8"));
    _env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.UTF-8"));
    _env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    // A prefix of the test's own, and its wine server ended afterwards, unless the run brings one.
    _own_prefix = !_env.contains(QStringLiteral("WINEPREFIX"));
    if (_own_prefix) _env.insert(QStringLiteral("WINEPREFIX"), _root + QStringLiteral("/wine"));
#endif
  }
  ~CmdRunner() {
#ifndef _WIN32
    if (!_own_prefix) return;
    QProcess server;
    server.setProcessEnvironment(_env);
    server.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
    server.waitForFinished(30000);
#endif
  }
  // False when this system cannot run it (no Chinese locale for wine).
  bool ready() const { return _ready; }
  bool run(const QString& bat, std::string* err) {
    QProcess proc;
    proc.setWorkingDirectory(_root);
#ifdef _WIN32
    proc.start(QStringLiteral("cmd"), {QStringLiteral("/c"), bat});
#else
    proc.setProcessEnvironment(_env);
    proc.start(QStringLiteral("wine"), {QStringLiteral("cmd"), QStringLiteral("/c"), bat});
#endif
    const bool finished = proc.waitForFinished(280000);
    *err = proc.readAllStandardError().toStdString();
    return finished;
  }

 private:
  QString _root;
  bool _ready = true;
#ifndef _WIN32
  QProcessEnvironment _env;
  bool _own_prefix = false;
#endif
};

// The part of the batch file that wine's cmd can run (no PowerShell, tar, robocopy or timeout),
// written in code page 936 and run with a Chinese system locale (on Windows: by this system's cmd):
// the assignments with Chinese and spaces reach cmd unchanged, the log header goes to the log, and
// with an empty stage the stage itself is the source. A folder without our layout is refused before
// any of that. (Wine's cmd faults in "for /d" over a folder that has entries, so the pick of the
// last top-level folder is covered by the Linux script's run instead.)
TEST(UpdateBatch, CmdReadsTheCodePage936AssignmentsAndRefusesForeignFolders) {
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
  CmdRunner cmd(root);
  if (!cmd.ready()) GTEST_SKIP() << "cannot build the zh_CN.UTF-8 locale";
  QDir(root).mkpath(QStringLiteral("stage"));
  const QString app = root + QStringLiteral("/app 目录");
  QDir(app).mkpath(QStringLiteral("."));
  std::ofstream(std::filesystem::path(QString(app + QStringLiteral("/x.exe")).toStdU16String())) << "exe";
  const ScriptPaths paths{win(app), win(app + QStringLiteral("/x.exe")), win(root + QStringLiteral("/new.zip")),
                          win(root + QStringLiteral("/stage")), win(root + QStringLiteral("/update.log"))};
  QStringList keep;
  bool main_part = true;
  for (const QString& line : updater::windows_script_lines(paths, 936)) {
    // The end of each part: the main part notes where its source is first.
    if (line.startsWith(QLatin1String("(goto)"))) {
      if (main_part) keep << QStringLiteral("echo [%SRC%]> \"%STAGE%\\..\\result.txt\"");
      keep << QStringLiteral("goto :eof");
      main_part = false;
      continue;
    }
    static const char* const skipped[] = {"powershell", "tar",   "robocopy", "timeout", "chcp",
                                          "if exist",   "mkdir", "rmdir",    "del",     "copy"};
    bool skip = false;
    for (const char* s : skipped) skip |= line.startsWith(QLatin1String(s));
    if (!skip) keep << line;
  }
  const QByteArray utf8 = (keep.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
  const auto ansi = to_ansi_code_page(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
  ASSERT_TRUE(ansi.has_value());
  std::ofstream(dir.path() / "t.bat", std::ios::binary) << *ansi;

  // Not our layout yet (no assets folder): refused, nothing done.
  std::string err;
  ASSERT_TRUE(cmd.run(QStringLiteral("t.bat"), &err));
  EXPECT_FALSE(QFile::exists(root + QStringLiteral("/result.txt"))) << err;
  EXPECT_NE(file_bytes(dir.path() / "update.log").find("REFUSED"), std::string::npos) << err;

  QDir(app).mkpath(QStringLiteral("assets"));
  ASSERT_TRUE(cmd.run(QStringLiteral("t.bat"), &err));
  QFile result(root + QStringLiteral("/result.txt"));
  ASSERT_TRUE(result.open(QIODevice::ReadOnly)) << err;
  const QByteArray expected = QStringLiteral("[%1]").arg(win(root + QStringLiteral("/stage"))).toUtf8();
  const auto expected_ansi =
      to_ansi_code_page(std::string_view(expected.constData(), static_cast<size_t>(expected.size())));
  EXPECT_EQ(result.readAll().trimmed().toStdString(), *expected_ansi);
  const std::string log = file_bytes(dir.path() / "update.log");
  EXPECT_NE(log.find("===="), std::string::npos);  // the header line went to the log
  EXPECT_EQ(log.find("REFUSED"), std::string::npos);
}

// The script's folder may hold any character cmd reads as syntax ("&", "^", "%VAR%", parentheses):
// the launcher starts it by its bare name in that folder, and the script runs (here it leaves a
// marker in its folder). Windows: by cmd.exe from the system folder; Linux: by /bin/sh.
TEST(UpdateLaunch, ScriptRunsFromAFolderWithShellSyntaxInItsName) {
  TempDir dir("launch");
  const std::filesystem::path folder = dir.path() / utf8_path("R&D ^x %PATH% (1)");
  std::filesystem::create_directories(folder);
#ifdef _WIN32
  const std::filesystem::path script = folder / "update.bat";
  std::ofstream(script, std::ios::binary) << "@echo off\r\necho started> marker.txt\r\n";
#else
  const std::filesystem::path script = folder / "update.sh";
  std::ofstream(script, std::ios::binary) << "echo started > marker.txt\n";
#endif
  std::string error;
  ASSERT_TRUE(start_update_script(path_utf8(script), &error)) << error;
  const std::filesystem::path marker = folder / "marker.txt";
  // The script runs detached: its marker is awaited with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (file_bytes(marker).find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(file_bytes(marker).find("started"), std::string::npos);
}

}  // namespace
}  // namespace orvane::test
