// The real executable's "--install-core" and "--core-version" on a fresh data folder, against the
// local releases server; then a connection through the core it installed.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include "../engine_run/engine_fixture.h"
#include "core_fixture.h"
#include "coremgr/core_release.h"

namespace orvane::coremgr {
namespace {

namespace fs = std::filesystem;
using test::ReleaseServer;

struct Outcome {
  int code = -1;
  std::string out, err;
};

// A program folder of its own: the executable linked (or copied) in, and a file where its core
// folder would be, so the install has to go to the data folder.
class CoreCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exe = test::bin_dir() / "OrvaneProxy";
    std::error_code ec;
    fs::create_hard_link(exe, program_exe(), ec);
    // A hard link cannot cross file systems, so a temporary folder on another volume gets a copy
    // instead.
    if (ec) fs::copy_file(exe, program_exe());
    test::write_bytes(program_.path() / "core", "not a folder");
    fs::create_directories(appdata_.path() / "OrvaneProxy");
    // Points the release lookup at the local server. The file has to be in place before the
    // executable starts, as each run is a separate process that is told only the data folder and
    // the CA file.
    test::write_bytes(appdata_.path() / "OrvaneProxy" / "profiles.json",
                      Json{{"settings", {{"core_release_api", server_.base()}}}}.dump());
  }
  fs::path program_exe() const { return program_.path() / "OrvaneProxy"; }
  fs::path installed() const { return appdata_.path() / "OrvaneProxy" / "core" / test::core_exe_name(); }

  // Runs the linked executable to its end and collects its exit code and both output streams.
  // APPDATA is changed only in the child's environment, so the test process keeps its own. Every
  // call also passes the test CA file.
  Outcome run(const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString(appdata_.str()));
    p.setProcessEnvironment(env);
    p.start(QString::fromStdString(test::path_utf8(program_exe())),
            args + QStringList{QStringLiteral("--ca-file"), QString::fromStdString(test::test_ca_file())});
    if (!p.waitForFinished(120000)) p.kill();
    // exitCode() is meaningful only after a normal exit, so a crash is reported as -1 and cannot
    // be mistaken for success.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
  }

  const std::string platform_ = this_platform().suffix();
  test::TempDir program_{"program"};
  test::TempDir appdata_{"appdata"};
  ReleaseServer server_;
};

TEST_F(CoreCommandLine, InstallsIntoAFreshDataFolderAndTheCoreCarriesAConnection) {
  auto release = ReleaseServer::release("1.13.2", platform_);
  release.assets[0].bytes += std::string(1u << 20, '\0');  // progress lines along the way
  // Padding the asset changed its hash, so the digest must be computed again after the bytes are
  // final, or the install would stop at the checksum.
  release.assets[0].digest = "sha256:" + test::sha256_hex(release.assets[0].bytes);
  server_.set({release});

  const Outcome none = run({QStringLiteral("--core-version")});
  EXPECT_EQ(none.code, 1) << none.out;
  EXPECT_NE(none.err.find("找不到"), std::string::npos) << none.err;

  const Outcome install = run({QStringLiteral("--install-core")});
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  for (const char* line : {"找到 sing-box 1.13.2", "已下载", "SHA-256 校验通过", "核心版本检查通过", "完成"})
    EXPECT_NE(install.out.find(line), std::string::npos) << line << "\n" << install.out;
  EXPECT_TRUE(fs::is_regular_file(installed()));

  const Outcome version = run({QStringLiteral("--core-version")});
  EXPECT_EQ(version.code, 0) << version.err;
  // The whole output is compared: version, two spaces, full path and newline. The path proves that
  // the core came from the data folder.
  EXPECT_EQ(version.out, "sing-box 1.13.2  " + test::path_utf8(installed()) + "\n");

  // A connection from this program folder finds the core in the data folder and carries traffic.
  setenv("APPDATA", appdata_.str().c_str(), 1);
  test::TempDir data("engine");
  Engine::Paths paths;
  paths.data_dir = data.path();
  // The program folder holds only a file named "core", so the engine has to find its core through
  // APPDATA, which is now set in this process too.
  paths.resource_dir = program_.path();
  paths.core_log = data.path() / "core.log";
  {
    // The inner block destroys the engine and both servers while APPDATA is still set.
    Engine engine(paths);
    test::SocksServer socks("u", "p");
    test::EchoServer echo;
    ProfileSnapshot profile;
    profile.nodes = {test::socks_node("s1", socks.port())};
    profile.settings = test::test_settings();
    const auto r = engine.start(profile, false);
    ASSERT_TRUE(r.ok) << r.message;
    // The 64 KiB enter at the engine's mixed port, pass through the SOCKS node and come back from
    // the echo server, so the full count proves both directions.
    EXPECT_EQ(test::echo_through("http://127.0.0.1:" + std::to_string(r.mixed_port), echo.port(), 64 * 1024),
              64u * 1024);
    engine.stop();
  }
  unsetenv("APPDATA");
}

TEST_F(CoreCommandLine, ARefusedInstallExitsWithTheReasonAndInstallsNothing) {
  auto release = ReleaseServer::release("1.13.2", platform_);
  // Well formed, with 64 hex digits, but not the hash of the asset, so the refusal comes from the
  // comparison and not from a malformed digest.
  release.assets[0].digest = "sha256:" + std::string(64, 'f');
  server_.set({release});
  const Outcome install = run({QStringLiteral("--install-core")});
  EXPECT_EQ(install.code, 1);
  EXPECT_NE(install.err.find("安装核心失败：核心安装包校验失败（SHA-256 不一致），已中止"), std::string::npos)
      << install.err;
  EXPECT_FALSE(fs::exists(installed()));
  std::error_code ec;
  // is_empty returns false when the folder is missing, so this also requires the refused run to
  // have created the core folder.
  EXPECT_TRUE(fs::is_empty(installed().parent_path(), ec)) << "no work files left";
}

}  // namespace
}  // namespace orvane::coremgr
