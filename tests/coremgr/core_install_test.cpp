// The core manager against a local HTTPS server that plays the releases API: a download that
// installs, keeps the previous core and rolls back; every kind of bad release refused with the
// previous core untouched and nothing left behind.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "coremgr/core_installer.h"
#include "engine/core_path.h"
#include "platform/process.h"

namespace orvane::coremgr {
namespace {

namespace fs = std::filesystem;
using test::ReleaseServer;

// Every file under `dir`, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out[test::path_utf8(fs::relative(it->path(), dir))] =
        it->is_regular_file() ? test::file_bytes(it->path()) : "<dir>";
  return out;
}

class CoreInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.program_dir = program_.path();
    ctx_.data_core_dir = data_.path() / "core";
    ctx_.settings = Json{{"core_release_api", server_.base()}};
    ctx_.log = [this](const std::string& line) { log_ += line + "\n"; };
  }
  fs::path core_dir() const { return program_.path() / "core"; }
  fs::path exe() const { return core_dir() / test::core_exe_name(); }
  std::string reported_version(const fs::path& file) {
    const auto v = query_core_version(file);
    return v ? v->text() : "(" + v.error() + ")";
  }

  const std::string platform_ = this_platform().suffix();
  test::TempDir program_{"program"};
  test::TempDir data_{"data"};
  ReleaseServer server_;
  CoreContext ctx_;
  std::string log_;
};

TEST_F(CoreInstall, InstallsKeepsThePreviousCoreAndRollsBack) {
  server_.set({ReleaseServer::release("1.13.2", platform_)});
  std::vector<std::pair<std::uint64_t, std::int64_t>> progress;
  ctx_.progress = [&](std::uint64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  const auto first = install_newest(ctx_);
  ASSERT_TRUE(first) << first.error() << "\n" << log_;
  EXPECT_EQ(first->exe, exe());
  EXPECT_FALSE(first->staged);
  EXPECT_FALSE(first->kept_previous);
  EXPECT_EQ(reported_version(exe()), "1.13.2");
  EXPECT_EQ(core_file_in_use(program_.path()), exe());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, static_cast<std::uint64_t>(progress.back().second));
  EXPECT_NE(log_.find("SHA-256 校验通过"), std::string::npos) << log_;
  EXPECT_FALSE(has_previous_core(ctx_));

  // A newer release (the older one still listed): the replaced core is kept. Until the new core has
  // passed its checks and is swapped in, the lookup (which walks the core folder's sub-folders)
  // still finds the core in use, never the one being unpacked.
  server_.set({ReleaseServer::release("1.14.1", platform_), ReleaseServer::release("1.13.2", platform_)});
  std::vector<fs::path> seen_while_checking;
  ctx_.log = [&](const std::string& line) {
    if (line.starts_with("核心版本检查通过")) seen_while_checking.push_back(core_file_in_use(program_.path()));
  };
  const auto second = install_newest(ctx_);
  EXPECT_EQ(seen_while_checking, std::vector<fs::path>{exe()});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->kept_previous);
  EXPECT_EQ(reported_version(exe()), "1.14.1");
  EXPECT_TRUE(has_previous_core(ctx_));

  // Rolling back swaps them, so a second rollback goes forward again.
  const auto back = rollback(ctx_);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version.text(), "1.13.2");
  EXPECT_EQ(reported_version(exe()), "1.13.2");
  const auto forward = rollback(ctx_);
  ASSERT_TRUE(forward) << forward.error();
  EXPECT_EQ(reported_version(exe()), "1.14.1");

  // Only the core, its kept copy and nothing of the work in between (beside the libraries the
  // Windows archives carry).
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree(core_dir()))
    if (name.find(".dll") == std::string::npos) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{test::core_exe_name(), std::string(test::core_exe_name()) + ".old"}));
}

TEST_F(CoreInstall, RefusesEveryBadReleaseAndLeavesTheInstalledCoreAsItWas) {
  // A core from an earlier install.
  server_.set({ReleaseServer::release("1.12.5", platform_)});
  ASSERT_TRUE(install_newest(ctx_));
  const auto before = tree(core_dir());
  ASSERT_TRUE(before.count(test::core_exe_name()));

  const auto other_arch = platform_.ends_with("arm64") ? "linux-amd64" : "linux-arm64";
  struct Case {
    const char* what;
    std::function<std::vector<ReleaseServer::Release>()> releases;
    std::string message;
  };
  const auto with = [&](const std::string& version, auto change) {
    auto r = ReleaseServer::release(version, platform_);
    change(r.assets[0]);
    return std::vector<ReleaseServer::Release>{r};
  };
  const std::string folder = "sing-box-1.13.2-" + platform_ + "/";
  const auto archive_of = [&](std::vector<test::ArchiveEntry> entries) {
    return [=, this](ReleaseServer::Asset& a) {
      a.bytes = test::make_archive(entries, platform_.starts_with("windows"));
      a.digest = "sha256:" + test::sha256_hex(a.bytes);
    };
  };
  const std::string core = test::packaged_standin("1.13.2");
  const Case cases[] = {
      {"digest mismatch",
       [&] { return with("1.13.2", [](ReleaseServer::Asset& a) { a.digest = "sha256:" + std::string(64, '0'); }); },
       "SHA-256 不一致"},
      {"only a release outside the range", [&] { return std::vector{ReleaseServer::release("1.15.0", platform_)}; },
       "本程序尚未适配"},
      {"only an asset for another processor", [&] { return std::vector{ReleaseServer::release("1.13.2", other_arch)}; },
       "没有适用于本机"},
      {"archive escaping its folder",
       [&] {
         return with("1.13.2", archive_of({{"../" + std::string(test::core_exe_name()), core}}));
       },
       "越出目录"},
      {"archive with a link",
       [&] {
         return with("1.13.2",
                     archive_of({{folder + test::core_exe_name(), {}, test::ArchiveEntry::symlink, "/bin/sh"}}));
       },
       "链接"},
      {"truncated download",
       [&] { return with("1.13.2", [](ReleaseServer::Asset& a) { a.cut_at = a.bytes.size() / 2; }); }, "下载核心失败"},
      {"core reporting another version",
       [&] { return std::vector{ReleaseServer::release("1.13.2", platform_, "1.13.1")}; },
       "与发布版本（1.13.2）不一致"},
  };
  for (const auto& c : cases) {
    server_.set(c.releases());
    const auto got = install_newest(ctx_);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().find(c.message), std::string::npos) << c.what << ": " << got.error();
    EXPECT_EQ(tree(core_dir()), before) << c.what;
    EXPECT_EQ(reported_version(exe()), "1.12.5") << c.what;
  }
  EXPECT_FALSE(fs::exists(ctx_.data_core_dir)) << "nothing went to the data folder";
}

TEST_F(CoreInstall, WithoutADigestTheInstallSaysSoAndStillChecksTheVersion) {
  server_.set({[&] {
    auto r = ReleaseServer::release("1.13.2", platform_);
    r.assets[0].digest.clear();
    return r;
  }()});
  const auto got = install_newest(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(log_.find("没有给出 SHA-256 摘要"), std::string::npos) << log_;
}

TEST_F(CoreInstall, ACancelEndsTheDownloadAndLeavesNothing) {
  auto r = ReleaseServer::release("1.13.2", platform_);
  r.assets[0].bytes += std::string(4u << 20, '\0');  // room for several progress calls
  server_.set({r});
  std::atomic<bool> cancel{false};
  ctx_.cancel = &cancel;
  ctx_.progress = [&](std::uint64_t, std::int64_t) { cancel = true; };
  const auto got = install_newest(ctx_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "已取消");
  EXPECT_TRUE(tree(core_dir()).empty());
}

TEST_F(CoreInstall, AnUnwritableProgramFolderSendsTheCoreToTheDataFolder) {
  // A file where the core folder would be: the program's folder cannot take a core (as root, a
  // folder's permissions would not stop the write).
  test::write_bytes(program_.path() / "core", "not a folder");
  server_.set({ReleaseServer::release("1.13.2", platform_)});
  const auto got = install_newest(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->exe, ctx_.data_core_dir / test::core_exe_name());
  EXPECT_EQ(reported_version(got->exe), "1.13.2");
}

TEST_F(CoreInstall, AFileThatCannotBeReplacedIsStagedAndAppliedBeforeTheNextStart) {
  server_.set({ReleaseServer::release("1.12.5", platform_)});
  ASSERT_TRUE(install_newest(ctx_));
  // The previous install's kept copy cannot be removed (a running core on Windows): the new files
  // wait beside the core in use.
  const fs::path stuck = fs::path(exe()).concat(".old");
  fs::create_directories(stuck / "in-use");
  server_.set({ReleaseServer::release("1.13.2", platform_)});
  const auto got = install_newest(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->staged);
  EXPECT_EQ(reported_version(exe()), "1.12.5");
  EXPECT_EQ(reported_version(fs::path(exe()).concat(".new")), "1.13.2");

  std::string message;
  EXPECT_FALSE(apply_staged_core(core_dir(), &message)) << "still in use";
  EXPECT_EQ(reported_version(exe()), "1.12.5");
  fs::remove_all(stuck);
  EXPECT_TRUE(apply_staged_core(core_dir(), &message)) << message;
  EXPECT_EQ(reported_version(exe()), "1.13.2");
  EXPECT_EQ(reported_version(fs::path(exe()).concat(".old")), "1.12.5");
  EXPECT_FALSE(fs::exists(fs::path(exe()).concat(".new")));
}

// An install cut off halfway (the program killed, the machine off) leaves its work folder behind:
// the next install and the next core start remove it; an install under way keeps its own.
TEST_F(CoreInstall, WorkFoldersOfCutOffInstallsAreRemoved) {
  const auto leftover = [&](const std::string& owner) {
    const fs::path dir = core_dir() / (".install-" + owner + "-7");
    fs::create_directories(dir);
    test::write_bytes(dir / (std::string(test::core_exe_name()) + ".pending"), "half a core");
    return dir;
  };
  const std::string gone = "2147483000";  // no process has this id
  const fs::path of_a_dead_program = leftover(gone);
  const fs::path of_ours = leftover(std::to_string(current_process_id()));
  int removed_during_install = -1;
  ctx_.log = [&](const std::string& line) {
    if (line.starts_with("核心版本检查通过")) removed_during_install = remove_cut_off_installs(core_dir());
  };
  server_.set({ReleaseServer::release("1.13.2", platform_)});
  const auto got = install_newest(ctx_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(fs::exists(of_a_dead_program));
  EXPECT_FALSE(fs::exists(of_ours)) << "no install of ours uses it";
  EXPECT_EQ(removed_during_install, 0) << "the install under way lost its folder";

  // The next core start: the lookup would otherwise walk a half-written folder.
  const fs::path again = leftover(gone);
  EXPECT_TRUE(apply_staged_core(core_dir()));
  EXPECT_FALSE(fs::exists(again));
  for (const auto& [name, bytes] : tree(core_dir())) EXPECT_FALSE(name.starts_with(".install-")) << name;
  EXPECT_TRUE(fs::is_regular_file(exe()));
}

#ifdef _WIN32
// The file of a running core can be moved aside but not removed or overwritten. An install while
// the core runs moves it aside (kept as ".old"); a second one cannot remove that kept copy, which
// the process still runs from, and waits as ".new" until the core has ended.
TEST_F(CoreInstall, WhileTheCoreRunsTheSecondInstallIsStagedAndTakesOverAfterIt) {
  server_.set({ReleaseServer::release("1.12.5", platform_)});
  ASSERT_TRUE(install_newest(ctx_));
  const int mixed = test::free_port(), api = test::free_port();
  test::TempDir run_dir("run");
  test::write_bytes(
      run_dir.path() / "config.json",
      test::base_config(mixed, api, "s", test::ojson::array({test::ojson{{"type", "direct"}, {"tag", "direct"}}}),
                        "direct")
          .dump(2));
  auto core = std::make_unique<test::Child>(
      test::path_utf8(exe()), std::vector<std::string>{"run", "-c", test::path_utf8(run_dir.path() / "config.json")});
  ASSERT_TRUE(test::wait_port_open(mixed, 20000)) << core->err();

  server_.set({ReleaseServer::release("1.13.2", platform_)});
  const auto first = install_newest(ctx_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->staged) << "a running core's file can be moved aside";
  EXPECT_EQ(reported_version(exe()), "1.13.2");

  server_.set({ReleaseServer::release("1.14.1", platform_)});
  const auto second = install_newest(ctx_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->staged) << log_;
  EXPECT_EQ(reported_version(exe()), "1.13.2");
  EXPECT_EQ(reported_version(fs::path(exe()).concat(".new")), "1.14.1");
  EXPECT_TRUE(core->running());
  std::string message;
  EXPECT_FALSE(apply_staged_core(core_dir(), &message)) << "the old core still runs";
  EXPECT_EQ(reported_version(exe()), "1.13.2");

  core.reset();  // the connection ends: the core is gone
  EXPECT_TRUE(apply_staged_core(core_dir(), &message)) << message;
  EXPECT_EQ(reported_version(exe()), "1.14.1");
  EXPECT_EQ(reported_version(fs::path(exe()).concat(".old")), "1.13.2");
  EXPECT_FALSE(fs::exists(fs::path(exe()).concat(".new")));
}
#endif

TEST_F(CoreInstall, AChosenFileIsCheckedThenCopiedIn) {
  test::TempDir chosen("chosen");
#ifdef _WIN32
  test::windows_runtime_on_path();
  std::filesystem::copy_file(test::standin_exe().parent_path() / "libwinpthread-1.dll",
                             chosen.path() / "libwinpthread-1.dll");  // beside the chosen core: it comes along
#endif
  struct Case {
    std::string version;
    bool ok;
  };
  for (const Case& c : {Case{"1.11.4", false}, Case{"1.13.2", true}}) {
    const fs::path file = chosen.path() / "my-core";
    test::write_bytes(file, test::packaged_standin(c.version));
    fs::permissions(file, fs::perms::owner_all);
    const auto got = install_file(file, ctx_);
    EXPECT_EQ(got.ok(), c.ok) << c.version << ": " << got.error();
    if (!c.ok) {
      EXPECT_NE(got.error().find("不在本程序支持的范围"), std::string::npos) << got.error();
      EXPECT_TRUE(tree(core_dir()).empty());
    }
  }
  EXPECT_EQ(reported_version(exe()), "1.13.2");
  EXPECT_EQ(install_file(chosen.path() / "missing", ctx_).ok(), false);
}

}  // namespace
}  // namespace orvane::coremgr
