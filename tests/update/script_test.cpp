// The installer scripts: the Windows batch text line by line (code page, quoting, no path inside
// PowerShell text, the cmd parts run under wine where present) and the Linux script run for real
// on a fake installation.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/script_launch.h"
#include "support/test_support.h"
#include "update/update_script.h"

namespace orvane::test {
namespace {

using updater::ScriptPaths;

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
// written in code page 936 and run with a Chinese system locale: the assignments with Chinese and
// spaces reach cmd unchanged, the log header goes to the log, and with an empty stage the stage
// itself is the source. (Wine's cmd faults in "for /d" over a folder that has entries, so the
// pick of the last top-level folder is covered by the Linux script's run instead.)
TEST(UpdateBatch, CmdReadsTheCodePage936AssignmentsUnderWine) {
  if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "wine is not installed";
  TempDir dir("bat");
  const QString root = QString::fromStdString(dir.str());
  QDir(root).mkpath(QStringLiteral("stage"));
  const auto win = [](const QString& p) { return QStringLiteral("Z:") + QDir::toNativeSeparators(p); };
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
  ASSERT_TRUE(finished);
  QFile result(root + QStringLiteral("/result.txt"));
  ASSERT_TRUE(result.open(QIODevice::ReadOnly)) << wine.readAllStandardError().toStdString();
  const QByteArray expected = QStringLiteral("[%1]").arg(win(root + QStringLiteral("/stage"))).toUtf8();
  const auto expected_ansi =
      to_ansi_code_page(std::string_view(expected.constData(), static_cast<size_t>(expected.size())));
  EXPECT_EQ(result.readAll().trimmed().toStdString(), *expected_ansi);
  EXPECT_TRUE(QFile::exists(root + QStringLiteral("/update.log")));  // the header line went to the log
}

// ---------------------------------------------------------------------------------------------

void write(const std::filesystem::path& p, const std::string& text, bool exec = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The real script on a fake installation: the old program (a running copy of sleep) is ended, the
// package's single top-level folder is copied over the installation (files only in the old one
// stay), the new executable is started, and the stage, package, script and temporary folders go.
TEST(UpdateShellScript, ReplacesTheInstallationAndRestarts) {
  if (run("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) GTEST_SKIP() << "zip/unzip missing";
  TempDir dir("install");
  const auto app = dir.path() / utf8_path("Orvane 代理");
  const auto upd = dir.path() / "ov_update";
  const std::string exe_name = "Orvane代理";
  std::filesystem::create_directories(app);
  std::filesystem::copy_file("/bin/sleep", app / utf8_path(exe_name));
  write(app / "only-old.txt", "old");
  write(app / "common.txt", "old");
  write(app / "core" / "keep.txt", "core");

  // The package: one top-level folder with a Chinese name.
  const auto pkg_src = dir.path() / "pkg";
  write(pkg_src / utf8_path("新版 本") / "common.txt", "new");
  write(pkg_src / utf8_path("新版 本") / "core" / "added.txt", "added");
  write(pkg_src / utf8_path("新版 本") / utf8_path(exe_name),
        "#!/bin/sh\necho \"$PWD\" > \"$(dirname \"$0\")/restarted\"\n", true);
  std::filesystem::create_directories(upd);
  const auto zip = upd / "new.zip";
  ASSERT_EQ(run("cd " + sh_quote(path_utf8(pkg_src)) + " && zip -qr " + sh_quote(path_utf8(zip)) + " ."), 0);

  // The old program still runs from the installation folder.
  const pid_t old = fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    const std::string exe = path_utf8(app / utf8_path(exe_name));
    execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
    _exit(127);
  }

  const auto q = [](const std::filesystem::path& p) { return QString::fromStdString(path_utf8(p)); };
  const updater::ScriptPaths paths{q(app), q(app / utf8_path(exe_name)), q(zip), q(upd / "stage"),
                                   q(upd / "update.log")};
  const auto script = upd / "update.sh";
  write(script, updater::posix_script(paths).toStdString());
  ASSERT_EQ(run("/bin/sh " + sh_quote(path_utf8(script))), 0);

  int status = 0;
  ASSERT_EQ(waitpid(old, &status, 0), old);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const auto marker = app / "restarted";
  for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i) usleep(10000);  // the restart is detached
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(read(marker), path_utf8(app) + "\n");  // started in the installation folder
  EXPECT_EQ(read(app / "only-old.txt"), "old");
  EXPECT_EQ(read(app / "common.txt"), "new");
  EXPECT_EQ(read(app / "core" / "keep.txt"), "core");
  EXPECT_EQ(read(app / "core" / "added.txt"), "added");
  EXPECT_NE(read(app / "update.log").find("Installing..."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(app / "update-error.log"));
  EXPECT_FALSE(std::filesystem::exists(upd / "stage"));
  EXPECT_FALSE(std::filesystem::exists(zip));
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_TRUE(std::filesystem::exists(upd / "update.log"));
  std::vector<std::string> left;  // no temporary installation folders beside the real one
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(path_utf8(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Orvane 代理", "ov_update", "pkg"}));
}

// A package that cannot be unpacked leaves the installation as it was and restarts the old version;
// an executable that never appears is noted in both logs.
TEST(UpdateShellScript, BrokenPackageKeepsTheOldInstallation) {
  TempDir dir("broken");
  const auto app = dir.path() / utf8_path("安装");
  const auto upd = dir.path() / "ov_update";
  write(app / "common.txt", "old");
  write(upd / "new.zip", "this is not a zip");
  const auto q = [](const std::filesystem::path& p) { return QString::fromStdString(path_utf8(p)); };
  const updater::ScriptPaths paths{q(app), q(app / "missing-exe"), q(upd / "new.zip"), q(upd / "stage"),
                                   q(upd / "update.log")};
  write(upd / "update.sh", updater::posix_script(paths).toStdString());
  // 8 restart tries 2 s apart: about 16 s.
  ASSERT_EQ(run("/bin/sh " + sh_quote(path_utf8(upd / "update.sh"))), 0);
  EXPECT_EQ(read(app / "common.txt"), "old");
  EXPECT_NE(read(app / "update-error.log").find("restart failed "), std::string::npos);
  EXPECT_NE(read(upd / "update.log").find("RESTART FAILED "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(upd / "new.zip"));
}

}  // namespace
}  // namespace orvane::test
