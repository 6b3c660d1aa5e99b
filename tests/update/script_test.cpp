// The Linux installer script run for real on a fake installation.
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

#include "support/test_support.h"
#include "update/update_script.h"

namespace orvane::test {
namespace {

using updater::ScriptPaths;

void write(const std::filesystem::path& p, const std::string& text, bool exec = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (exec) std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts `exe` with one argument (sleep's seconds) as a child of the test.
// Returns once the child runs `exe` (so the script sees it as that program), or -1.
pid_t start(const std::filesystem::path& exe, const char* seconds) {
  const std::string path = path_utf8(exe);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), seconds, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const std::string want = path_utf8(std::filesystem::canonical(exe));
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (path_utf8(std::filesystem::read_symlink(link, ec)) == want) return pid;
    usleep(5000);
  }
  return -1;
}

std::filesystem::path sleep_binary() { return std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep"; }

// The real script on a fake installation (copies of sleep for the program, its guard, its core and
// a program of someone else's in the same folder): the script waits for the program's own process
// to end by itself, then ends the guard and the core by their exact paths and nothing else; the
// package's single top-level folder is copied over the installation (files only in the old one
// stay), the new executable is started, and the stage, package, script and temporary folders go.
TEST(UpdateShellScript, ReplacesTheInstallationAndRestarts) {
  if (run("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) GTEST_SKIP() << "zip/unzip missing";
  TempDir dir("install");
  const auto app = dir.path() / utf8_path("Orvane 代理");
  const auto upd = dir.path() / "ov_update";
  const std::string exe_name = "Orvane代理";
  std::filesystem::create_directories(app / "assets");
  std::filesystem::create_directories(app / "core");
  std::filesystem::copy_file(sleep_binary(), app / utf8_path(exe_name));
  std::filesystem::copy_file(sleep_binary(), app / "core" / "sing-box");
  std::filesystem::copy_file(sleep_binary(), app / "other-tool");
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

  // The program quitting (it ends by itself a moment later), its guard, its core, and a program of
  // someone else's that happens to live in the same folder.
  const pid_t program = start(app / utf8_path(exe_name), "1");
  const pid_t guard = start(app / utf8_path(exe_name), "600");
  const pid_t core = start(app / "core" / "sing-box", "600");
  const pid_t other = start(app / "other-tool", "600");
  ASSERT_TRUE(program > 0 && guard > 0 && core > 0 && other > 0);

  const auto q = [](const std::filesystem::path& p) { return QString::fromStdString(path_utf8(p)); };
  const updater::ScriptPaths paths{q(app),           q(app / utf8_path(exe_name)), q(zip),
                                   q(upd / "stage"), q(upd / "update.log"),        program};
  const auto script = upd / "update.sh";
  write(script, updater::posix_script(paths).toStdString());
  ASSERT_EQ(run("/bin/sh " + sh_quote(path_utf8(script))), 0);

  const auto status_of = [](pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? status : -1;
  };
  const int program_status = status_of(program);
  EXPECT_TRUE(WIFEXITED(program_status) && WEXITSTATUS(program_status) == 0);  // waited for, not killed
  for (const pid_t ours : {guard, core}) {
    const int status = status_of(ours);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  int other_status = 0;
  EXPECT_EQ(waitpid(other, &other_status, WNOHANG), 0);  // still running
  kill(other, SIGKILL);
  (void)status_of(other);

  const auto marker = app / "restarted";
  for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i) usleep(10000);  // the restart is detached
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(file_bytes(marker), path_utf8(app) + "\n");  // started in the installation folder
  EXPECT_EQ(file_bytes(app / "only-old.txt"), "old");
  EXPECT_EQ(file_bytes(app / "common.txt"), "new");
  EXPECT_EQ(file_bytes(app / "core" / "keep.txt"), "core");
  EXPECT_EQ(file_bytes(app / "core" / "added.txt"), "added");
  EXPECT_NE(file_bytes(app / "update.log").find("Installing..."), std::string::npos);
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

// A program run from a folder that is not its installation (a downloads or bin folder of other
// programs): the script refuses, ends nothing and copies nothing.
TEST(UpdateShellScript, FolderWithoutOurLayoutIsLeftAlone) {
  TempDir dir("foreign");
  const auto folder = dir.path() / "bin";
  const auto upd = dir.path() / "ov_update";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(sleep_binary(), folder / "OrvaneProxy");
  std::filesystem::copy_file(sleep_binary(), folder / "editor");
  write(folder / "notes.txt", "mine");
  write(upd / "new.zip", "package");
  const pid_t editor = start(folder / "editor", "600");
  ASSERT_GT(editor, 0);
  const auto q = [](const std::filesystem::path& p) { return QString::fromStdString(path_utf8(p)); };
  const updater::ScriptPaths paths{q(folder),        q(folder / "OrvaneProxy"), q(upd / "new.zip"),
                                   q(upd / "stage"), q(upd / "update.log"),     0};
  write(upd / "update.sh", updater::posix_script(paths).toStdString());
  EXPECT_NE(run("/bin/sh " + sh_quote(path_utf8(upd / "update.sh"))), 0);
  int status = 0;
  EXPECT_EQ(waitpid(editor, &status, WNOHANG), 0);  // still running
  kill(editor, SIGKILL);
  waitpid(editor, &status, 0);
  EXPECT_EQ(file_bytes(folder / "notes.txt"), "mine");
  EXPECT_NE(file_bytes(upd / "update.log").find("REFUSED"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(upd / "stage"));
}

// A package that cannot be unpacked leaves the installation as it was and restarts the old version;
// an executable that never appears is noted in both logs.
TEST(UpdateShellScript, BrokenPackageKeepsTheOldInstallation) {
  TempDir dir("broken");
  const auto app = dir.path() / utf8_path("安装");
  const auto upd = dir.path() / "ov_update";
  write(app / "common.txt", "old");
  write(app / "program", "not started");
  std::filesystem::create_directories(app / "assets");
  write(upd / "new.zip", "this is not a zip");
  const auto q = [](const std::filesystem::path& p) { return QString::fromStdString(path_utf8(p)); };
  const updater::ScriptPaths paths{q(app), q(app / "program"), q(upd / "new.zip"), q(upd / "stage"),
                                   q(upd / "update.log")};
  write(upd / "update.sh", updater::posix_script(paths).toStdString());
  // 8 restart tries 2 s apart (the program is not executable): about 16 s.
  ASSERT_EQ(run("/bin/sh " + sh_quote(path_utf8(upd / "update.sh"))), 0);
  EXPECT_EQ(file_bytes(app / "common.txt"), "old");
  EXPECT_NE(file_bytes(app / "update-error.log").find("restart failed "), std::string::npos);
  EXPECT_NE(file_bytes(upd / "update.log").find("RESTART FAILED "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(upd / "new.zip"));
}

}  // namespace
}  // namespace orvane::test
