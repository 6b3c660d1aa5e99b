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
  EXPECT_EQ(file_bytes(app / "common.txt"), "old");
  EXPECT_NE(file_bytes(app / "update-error.log").find("restart failed "), std::string::npos);
  EXPECT_NE(file_bytes(upd / "update.log").find("RESTART FAILED "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(upd / "new.zip"));
}

}  // namespace
}  // namespace orvane::test
