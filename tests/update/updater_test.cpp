// The update check and the package download against a local HTTPS server: versions, the signed
// manifest, relative package addresses, progress, the system-proxy-then-direct fallback and the
// checksum.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "platform/ports.h"
#include "platform/script_launch.h"
#include "platform/system_proxy.h"
#include "support/test_support.h"
#include "update_test_support.h"

namespace orvane::test {
namespace {

using updater::CheckThread;
using updater::DownloadThread;

// Qt's toHex gives lower-case digits, so tests that want to show a checksum in capitals is
// accepted turn this result to upper case themselves.
std::string sha256_hex(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

// Fixed bytes, the same on every run, so a test can work out size and checksum beforehand. Byte i
// is the low eight bits of i * 131 + i / 7: byte 1 is 131, byte 2 is 262 & 255 = 6, byte 7 is 918
// & 255 = 150. The i / 7 part keeps the data from repeating every 256 bytes, so a lost or doubled
// block changes the checksum.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Asks update_dir() on each call instead of caching it. The download test compares this path with
// the one the thread reports, so the file name here has to match the updater's.
QString package_path() { return QDir(updater::update_dir()).filePath(QStringLiteral("new.zip")); }

// What a thread reported, collected on its own thread (direct connections), read after it ended.
struct Reports {
  // Percent, bytes received and expected total, in the order the signal sends them.
  std::vector<std::array<qint64, 3>> progress;
  // Lists rather than flags, so that a size of 1 also proves the signal came exactly once. After a
  // download this holds the package path, after a check just the word "ok".
  QStringList ok;
  QStringList failed;
  // Filled by run_check alone; it stays empty when the check fails.
  QVariantMap manifest;
};

// Runs one download to its end and returns what it signalled. No event loop is needed: the slots
// run inside the worker, and wait() returns after the last of them, so `r` needs no lock. `r` is
// declared before the thread because the slots write to it by reference.
Reports run_download(const QString& url, qint64 size, const QString& sha) {
  Reports r;
  DownloadThread t(url, size, sha);
  // The thread object belongs to the test's thread, so an automatic connection would queue these
  // signals there, and with no event loop running they would not arrive. Hence the direct
  // connections.
  QObject::connect(
      &t, &DownloadThread::progress, &t,
      [&](int p, qint64 d, qint64 total) {
        r.progress.push_back({p, d, total});
      },
      Qt::DirectConnection);
  QObject::connect(
      &t, &DownloadThread::finished_ok, &t, [&](const QString& path) { r.ok << path; }, Qt::DirectConnection);
  QObject::connect(
      &t, &DownloadThread::failed, &t, [&](const QString& m) { r.failed << m; }, Qt::DirectConnection);
  t.start();
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
  // function that returns Reports.
  EXPECT_TRUE(t.wait(120000));
  return r;
}

// The same pattern as run_download for a manifest check: the accepted manifest is copied out in
// the slot, and a refusal leaves its message in `failed`.
Reports run_check(const QString& base) {
  Reports r;
  CheckThread t(base);
  QObject::connect(
      &t, &CheckThread::ok, &t, [&](const QVariantMap& m) { r.manifest = m, r.ok << QStringLiteral("ok"); },
      Qt::DirectConnection);
  QObject::connect(
      &t, &CheckThread::fail, &t, [&](const QString& m) { r.failed << m; }, Qt::DirectConnection);
  t.start();
  EXPECT_TRUE(t.wait(60000));
  return r;
}

TEST(UpdateVersions, OnlyTheFirstThreeNumbersCount) {
  EXPECT_EQ(updater::ver_tuple(QStringLiteral("1.4.18")), (std::array<int, 3>{1, 4, 18}));
  EXPECT_EQ(updater::ver_tuple(QStringLiteral("2")), (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(updater::ver_tuple(QStringLiteral("1.5.0.7")), (std::array<int, 3>{1, 5, 0}));
  EXPECT_EQ(updater::ver_tuple(QStringLiteral("v1.10")), (std::array<int, 3>{1, 10, 0}));
  // Text after the leading digits of a part is dropped, and a part without digits counts as 0:
  // "0-beta" gives 0 and "x" gives 0.
  EXPECT_EQ(updater::ver_tuple(QStringLiteral("1.0-beta.x")), (std::array<int, 3>{1, 0, 0}));
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  for (const Case& c :
       {Case{"1.4.18", "1.4.18", false}, Case{"1.4.19", "1.4.18", true}, Case{"1.5", "1.4.18", true},
        Case{"1.4.18.1", "1.4.18", false}, Case{"1.4.9", "1.4.18", false}, Case{"1.10.0", "1.9.99", true},
        Case{"", "1.4.18", false}, Case{"beta", "1.4.18", false}, Case{"2.0", "", false}})
    EXPECT_EQ(updater::is_newer(QString::fromLatin1(c.candidate), QString::fromLatin1(c.current)), c.newer)
        << c.candidate << " vs " << c.current;
}

TEST(UpdateOffer, ReadsThisPlatformFirstAndResolvesRelativeUrls) {
  const QString base = QStringLiteral("https://up.example/dl/");
  const QString key = QString::fromLatin1(host_platform());
  // The size is a double because JSON numbers reach a QVariantMap that way; 2 * 1048576.0 must
  // come out as the integer 2097152. The blanks around the checksum must be trimmed while its
  // capitals stay.
  QVariantMap entry{{QStringLiteral("version"), QStringLiteral("1.5.0")},
                    {QStringLiteral("url"), QStringLiteral("pkg/新版.zip")},
                    {QStringLiteral("size"), 2 * 1048576.0},
                    {QStringLiteral("sha256"), QStringLiteral(" ABC ")}};
  // The top level carries a version that differs from the entry's, so the result shows which one
  // wins, and notes that the entry lacks, so they must be taken from here.
  QVariantMap m{{key, entry},
                {QStringLiteral("version"), QStringLiteral("9.9.9")},
                {QStringLiteral("releaseNotes"), QStringLiteral("顶层说明")}};
  updater::Offer o = updater::read_offer(m, QStringLiteral("1.4.18"), base);
  EXPECT_EQ(o.version, QStringLiteral("1.5.0"));
  EXPECT_EQ(o.notes, QStringLiteral("顶层说明"));
  EXPECT_EQ(o.url, base + QStringLiteral("pkg/新版.zip"));
  EXPECT_EQ(o.size, 2 * 1048576);
  EXPECT_EQ(o.sha256, QStringLiteral("ABC"));
  EXPECT_FALSE(o.mandatory);

  // An absolute address must pass through unchanged instead of being joined to the base.
  entry[QStringLiteral("url")] = QStringLiteral("https://cdn.example/p.zip");
  entry.remove(QStringLiteral("version"));
  m[key] = entry;
  // One step above the running 1.4.18, which is enough to make the offer mandatory without any
  // forceUpdate.
  m[QStringLiteral("minVersion")] = QStringLiteral("1.4.19");
  o = updater::read_offer(m, QStringLiteral("1.4.18"), base);
  EXPECT_EQ(o.version, QStringLiteral("9.9.9"));  // top level fills in the missing version
  EXPECT_EQ(o.url, QStringLiteral("https://cdn.example/p.zip"));
  EXPECT_TRUE(o.mandatory);  // the running version is below the minimum

  // A top-level url is no package; forceUpdate at the top level alone makes it mandatory.
  o = updater::read_offer({{QStringLiteral("version"), QStringLiteral("2.0")},
                           {QStringLiteral("url"), QStringLiteral("x.zip")},
                           {QStringLiteral("forceUpdate"), true}},
                          QStringLiteral("1.4.18"), base);
  EXPECT_TRUE(o.url.isEmpty());
  EXPECT_TRUE(o.mandatory);
  // A missing size reads as 0, the value for which the download is refused before it asks the
  // server.
  EXPECT_EQ(o.size, 0);
}

TEST(UpdateErrors, HumanMessages) {
  struct Case {
    const char* error;
    const char* message;
  };
  // Known curl errors are matched by a part of their text, since ports, hosts and times in them
  // vary. The last case matches nothing, so the original text is kept behind the general prefix.
  for (const Case& c : {Case{"Operation timed out after 12001 milliseconds", "连接超时，请检查网络后重试"},
                        Case{"Failed to connect to 127.0.0.1 port 1: Connection refused", "连接被拒绝"},
                        Case{"Could not resolve host: up.example", "无法解析服务器地址"},
                        Case{"HTTP Error 404", "检查更新失败：HTTP Error 404"}})
    EXPECT_EQ(updater::human_error(QString::fromUtf8(c.error)), QString::fromUtf8(c.message)) << c.error;
}

class UpdateServerTest : public ::testing::Test {
 protected:
  // The tests share one system proxy setting and one update folder. Both are reset here even after
  // a failed ASSERT, or the next test would go through a dead proxy or find an old package.
  void TearDown() override {
    (void)set_system_proxy(false, 0);
    QFile::remove(package_path());
  }
  // New for each test, as gtest builds the fixture anew: a fresh key pair and an empty record of
  // seen manifests, so a manifest accepted in one test cannot make another test's look like a
  // replay.
  TestKeys keys;
  UpdateServer server;
};

TEST_F(UpdateServerTest, SignedManifestIsReadWithTheUpdateHeaders) {
  server.publish(R"({"windows":{"version":"1.5.0"},"linux":{"version":"1.5.0"},"releaseNotes":"说明"})",
                 keys.pair.secret_key);
  const Reports r = run_check(server.base());
  ASSERT_EQ(r.ok.size(), 1) << r.failed.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(r.manifest.value(QStringLiteral("releaseNotes")).toString(), QStringLiteral("说明"));
  const auto seen = server.requests();
  // Must stop the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().header("user-agent"), "OrvaneProxy-Update/1.0");
  EXPECT_EQ(seen.front().header("cache-control"), "no-cache");
}

// Whoever can change the manifest must not be able to choose the program: every manifest that is
// not signed by the built-in key is refused, and nothing is downloaded.
TEST_F(UpdateServerTest, ManifestsWithoutAGoodSignatureAreRefused) {
  // Names both platforms, so the manifest holds a newer version with a package wherever the test
  // runs, and the signature is the reason for the refusal.
  const std::string manifest =
      R"({"linux":{"version":"9.0.0","url":"p.zip","sha256":"00"},"windows":{"version":"9.0.0","url":"p.zip","sha256":"00"}})";
  const auto other = signing::generate_key_pair();
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* message;
  };
  // The order matters, since all cases use one server. publish() with an empty key leaves an
  // earlier signature file in place, so "unsigned" has to come first; later it would find a
  // signature that does not match and get the other message.
  const std::vector<Case> cases = {
      {"unsigned", [&] { server.publish(manifest, ""); }, "检查更新失败：更新清单没有签名，已拒绝"},
      {"other key", [&] { server.publish(manifest, other.secret_key); }, "检查更新失败：更新清单签名无效，已拒绝"},
      {"tampered",
       [&] {
         server.publish(manifest, keys.pair.secret_key);
         // publish() signs the text with its times added, and this text has none. The expected
         // message is still the one about the signature, which shows that the signature is judged
         // before the times.
         server.put("/latest.json", manifest + " ");  // one byte more than what was signed
       },
       "检查更新失败：更新清单签名无效，已拒绝"},
      {"garbage signature",
       [&] {
         server.publish(manifest, keys.pair.secret_key);
         server.put("/latest.json.sig", "not base64!");
       },
       "检查更新失败：更新清单签名无效，已拒绝"},
  };
  for (const Case& c : cases) {
    c.setup();
    const Reports r = run_check(server.base());
    EXPECT_TRUE(r.ok.isEmpty()) << c.name;
    EXPECT_EQ(r.failed, QStringList{QString::fromUtf8(c.message)}) << c.name;
  }
  // The server counts requests even for paths it answers with 404, so zero means the package was
  // not asked for at all.
  EXPECT_EQ(server.hits("/p.zip"), 0);
}

TEST_F(UpdateServerTest, PlainHttpAndKeylessBuildsNeverAsk) {
  UpdateServer http(false);
  // Properly signed with the trusted key, so the plain http address is the one thing left to
  // refuse.
  http.publish(R"({"version":"9.0.0"})", keys.pair.secret_key);
  Reports r = run_check(http.base());
  EXPECT_EQ(r.failed, QStringList{QStringLiteral("检查更新失败：更新地址必须使用 HTTPS")});
  EXPECT_TRUE(http.requests().empty());

  // An https manifest that redirects to http is refused as well.
  server.put("/latest.json", Reply{302, {{"Location", http.url("/latest.json")}}, ""});
  r = run_check(server.base());
  EXPECT_EQ(r.failed.size(), 1);
  // The redirect target saw nothing: the redirect was refused before a connection to it, not after
  // reading the answer.
  EXPECT_TRUE(http.requests().empty());

  // Replaces the fixture's key for the rest of this test, so the checks that need a working key
  // come before it. The destructor of TestKeys clears the override.
  updater::_set_public_key_for_tests(QStringLiteral("not a key"));
  EXPECT_FALSE(updater::updates_available());
  r = run_check(server.base());
  EXPECT_EQ(r.failed, QStringList{QStringLiteral("检查更新失败：此版本不提供在线更新")});

  // Size 0 would be refused too, so the message about HTTPS shows that the address is judged
  // first.
  const Reports d = run_download(QString::fromStdString(http.url("/p.zip")), 0, QStringLiteral("00"));
  EXPECT_EQ(d.failed, QStringList{QStringLiteral("下载地址必须使用 HTTPS，已拒绝")});
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(UpdateServerTest, BrokenManifestAndUnreachableServer) {
  // The text starts with a brace, so with_times still puts the times in front and the broken
  // result is signed. It therefore passes the signature check and fails in the JSON parser.
  server.publish("{not json", keys.pair.secret_key);
  Reports r = run_check(server.base());
  ASSERT_EQ(r.failed.size(), 1);
  EXPECT_TRUE(r.failed[0].startsWith(QStringLiteral("检查更新失败：更新清单不是有效的 JSON")))
      << r.failed[0].toStdString();

  server.publish("[1, 2]", keys.pair.secret_key);  // not an object: no issue time either
  r = run_check(server.base());
  EXPECT_EQ(r.failed, QStringList{QStringLiteral("检查更新失败：更新清单没有有效的签发和过期时间，已拒绝")});

  // A port that was just found free has no listener, so the connection is refused at once. This
  // message is one of the translated ones and carries no general prefix.
  r = run_check(QStringLiteral("https://127.0.0.1:%1/").arg(_free_tcp_port()));
  EXPECT_EQ(r.failed, QStringList{QStringLiteral("连接被拒绝")});
}

TEST_F(UpdateServerTest, ProgressFollowsContentLengthAndTheChecksumAcceptsCapitals) {
  // 3145851 bytes, so one percent is about 31 KB and the transfer passes through many percent
  // steps. The odd 123 bytes keep the size from being a round number of blocks.
  const std::string body = package_bytes(3 * 1024 * 1024 + 123);
  server.put("/pkg.zip", body);
  const Reports r = run_download(QString::fromStdString(server.url("/pkg.zip")), static_cast<qint64>(body.size()),
                                 QString::fromStdString(sha256_hex(body)).toUpper());
  ASSERT_EQ(r.ok, QStringList{package_path()}) << r.failed.join(QLatin1Char('|')).toStdString();
  // Guards the loop and back() below: with fewer reports the rising order would hardly be tested,
  // and with none back() would be undefined.
  ASSERT_GE(r.progress.size(), 3u);
  int last = -1;
  for (std::size_t i = 0; i + 1 < r.progress.size(); ++i) {
    EXPECT_GT(r.progress[i][0], last);  // one report per whole percent, rising
    // 100 is kept for the final report, so a receiver can take it to mean that everything has
    // arrived.
    EXPECT_LE(r.progress[i][0], 99);
    EXPECT_EQ(r.progress[i][2], static_cast<qint64>(body.size()));
    last = static_cast<int>(r.progress[i][0]);
  }
  const auto fin = r.progress.back();
  EXPECT_EQ(fin, (std::array<qint64, 3>{100, static_cast<qint64>(body.size()), static_cast<qint64>(body.size())}));
  EXPECT_EQ(updater::sha256_file(package_path()).toStdString(), sha256_hex(body));
}

TEST_F(UpdateServerTest, WithoutContentLengthTheManifestSizeDrivesProgress) {
  const std::string body = package_bytes(1024 * 1024);
  // The last flag leaves out the Content-Length header. The total in the reports can then come
  // only from the size passed to the download.
  server.put("/pkg.zip", Reply{200, {}, body, false, false, true});
  const QString url = QString::fromStdString(server.url("/pkg.zip"));
  const QString sha = QString::fromStdString(sha256_hex(body));

  const Reports r = run_download(url, static_cast<qint64>(body.size()), sha);
  ASSERT_EQ(r.ok.size(), 1);
  EXPECT_GE(r.progress.size(), 2u);
  EXPECT_EQ(r.progress.front()[2], static_cast<qint64>(body.size()));
}

TEST_F(UpdateServerTest, ChecksumMismatchOrMissingDeletesThePackage) {
  const std::string body = package_bytes(300 * 1024);
  server.put("/pkg.zip", body);
  const QString url = QString::fromStdString(server.url("/pkg.zip"));
  // The first checksum is well formed but belongs to other data; the second is empty and must
  // count as a mismatch, not as leave to skip the check.
  for (const QString& sha : {QString::fromStdString(sha256_hex(body + "x")), QString()}) {
    const Reports r = run_download(url, static_cast<qint64>(body.size()), sha);
    EXPECT_TRUE(r.ok.isEmpty());
    EXPECT_EQ(r.failed, QStringList{QStringLiteral("安装包校验失败（SHA256 不一致），已中止")});
    EXPECT_FALSE(QFileInfo::exists(package_path()));
  }
  server.put("/gone.zip", Reply{404, {}, "no"});
  const Reports r = run_download(QString::fromStdString(server.url("/gone.zip")), 100, QStringLiteral("00"));
  EXPECT_EQ(r.failed, QStringList{QStringLiteral("检查更新失败：HTTP 404")});
  EXPECT_FALSE(QFileInfo::exists(package_path()));
}

// The system's proxy is tried first; when it fails (here a proxy that refuses every tunnel), the
// direct attempt starts again with an empty file and succeeds once.
TEST_F(UpdateServerTest, FailingSystemProxyFallsBackToDirect) {
  // Answers every request, CONNECT included, with 502, so no tunnel to the update server is ever
  // opened.
  LocalHttpServer proxy(false, [](const SeenRequest&) { return Reply{502, {}, "no"}; });
  const std::string port = std::to_string(proxy.port());
  ASSERT_TRUE(write_proxy_setting(ProxySetting{{{"mode", "manual"},
                                                {"ignore-hosts", ""},  // loopback goes through it too
                                                {"http.host", "127.0.0.1"},
                                                {"http.port", port},
                                                {"https.host", "127.0.0.1"},
                                                {"https.port", port}}}));
  const std::string body = package_bytes(512 * 1024);
  server.put("/pkg.zip", body);
  server.publish(R"({"version":"1.5.0"})", keys.pair.secret_key);
  ASSERT_TRUE(updater::prepare_update_dir());
  // Ten bytes left from an earlier try. A download that appended to them would end with 524298
  // bytes instead of 524288 and a wrong checksum. The folder has to be prepared first, because
  // ofstream does not create one.
  std::ofstream(std::filesystem::path(package_path().toStdU16String()), std::ios::binary) << std::string(10, 'o');

  const Reports c = run_check(server.base());
  EXPECT_EQ(c.ok.size(), 1) << c.failed.join(QLatin1Char('|')).toStdString();
  const Reports r = run_download(QString::fromStdString(server.url("/pkg.zip")), static_cast<qint64>(body.size()),
                                 QString::fromStdString(sha256_hex(body)));
  EXPECT_EQ(r.ok.size(), 1) << r.failed.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(QFileInfo(package_path()).size(), static_cast<qint64>(body.size()));
  EXPECT_EQ(updater::sha256_file(package_path()).toStdString(), sha256_hex(body));
  // One hit proves that the failed attempt through the proxy did not reach the server.
  EXPECT_EQ(server.hits("/pkg.zip"), 1);
  // The proxy was asked first, once for the manifest and once for the package.
  int tunnels = 0;
  for (const auto& req : proxy.requests()) tunnels += req.method == "CONNECT";
  // A check needs the signature as well as the manifest, yet adds just one tunnel: after the proxy
  // failed, the signature was not tried through it again.
  EXPECT_EQ(tunnels, 2);
}

// The update folder lies in a temporary folder others can write to. Whatever another user put
// under its name first is refused, and nothing is downloaded into it or through it.
TEST_F(UpdateServerTest, HostileUpdateFoldersAreRefused) {
  namespace fs = std::filesystem;
  const std::string body = package_bytes(64 * 1024);
  server.put("/pkg.zip", body);
  const QString url = QString::fromStdString(server.url("/pkg.zip"));
  const fs::path dir(updater::update_dir().toStdU16String());
  // Stays empty in every case, which shows that nothing was written through the link.
  TempDir elsewhere("elsewhere");  // where a link would lead
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: this system cannot make it (the case is left out)
  };
  // Modes are set in a second step because the umask would cut the ones given at creation. The
  // lambdas use the comma operator to do the work and then return true.
  const std::vector<Case> cases = {
      {"link to a folder", [&] { return fs::create_directory_symlink(elsewhere.path(), dir), true; }},
      {"world-writable", [&] { return fs::create_directory(dir), fs::permissions(dir, fs::perms::all), true; }},
      {"group-readable",
       [&] { return fs::create_directory(dir), fs::permissions(dir, static_cast<fs::perms>(0750)), true; }},
      {"a file", [&] { return static_cast<bool>(std::ofstream(dir) << "x"); }},
      {"another user's",  // only root can hand a folder to another user
       [&] {
         // Mode 0700 is what the updater itself wants, so the owner is the only thing wrong.
         // Without root chown fails, the lambda returns false and the case is skipped.
         fs::create_directory(dir), fs::permissions(dir, static_cast<fs::perms>(0700));
         return ::chown(dir.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left. On a link remove_all deletes the link itself and does
    // not touch the folder it leads to.
    fs::remove_all(dir);
    if (!c.make()) continue;
    const Reports r = run_download(url, static_cast<qint64>(body.size()), QString::fromStdString(sha256_hex(body)));
    ASSERT_EQ(r.failed.size(), 1) << c.name;
    EXPECT_TRUE(r.failed[0].startsWith(QStringLiteral("更新文件夹不安全，已中止：")))
        << c.name << ": " << r.failed[0].toStdString();
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.name;
    EXPECT_FALSE(updater::prepare_update_dir()) << c.name;
  }
  // Zero hits over all cases: the folder is judged before the package is requested.
  EXPECT_EQ(server.hits("/pkg.zip"), 0);

  // Missing: created private, and the package in it is the user's alone.
  fs::remove_all(dir);
  const Reports r = run_download(url, static_cast<qint64>(body.size()), QString::fromStdString(sha256_hex(body)));
  ASSERT_EQ(r.ok.size(), 1) << r.failed.join(QLatin1Char('|')).toStdString();
  // symlink_status does not follow links, so this is the mode of the folder itself: exactly 0700,
  // and 0600 for the package below.
  EXPECT_EQ(fs::symlink_status(dir).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(fs::path(package_path().toStdU16String())).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A link left under the package's name is replaced, never written through; the package at rest is
// checked again before it is installed: changed, swapped for a link, or gone, it is refused.
TEST_F(UpdateServerTest, PackageFileIsNeverReachedThroughALink) {
  namespace fs = std::filesystem;
  const std::string body = package_bytes(200 * 1024);
  const QString sha = QString::fromStdString(sha256_hex(body));
  server.put("/pkg.zip", body);
  ASSERT_TRUE(updater::prepare_update_dir());
  TempDir victim_dir("victim");
  const fs::path victim = victim_dir.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  const fs::path pkg(package_path().toStdU16String());
  // create_symlink fails when the name exists; remove does nothing when it does not.
  fs::remove(pkg);
  fs::create_symlink(victim, pkg);

  const Reports r = run_download(QString::fromStdString(server.url("/pkg.zip")), static_cast<qint64>(body.size()), sha);
  ASSERT_EQ(r.ok.size(), 1) << r.failed.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(file_bytes(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(pkg));
  EXPECT_TRUE(updater::verify_package(package_path(), sha.toUpper()));

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* error_start;
  };
  // In the link case the target holds the right bytes, so the checksum would match if the link
  // were followed. The refusal must therefore come from the link itself, with the same message as
  // for a missing file.
  const std::vector<Case> cases = {
      {"changed at rest", [&] { std::ofstream(pkg, std::ios::binary | std::ios::app) << "x"; },
       "安装包校验失败（SHA256 不一致），已中止"},
      {"a link to the right bytes",
       [&] {
         std::ofstream(victim, std::ios::binary | std::ios::trunc) << body;
         fs::remove(pkg);
         fs::create_symlink(victim, pkg);
       },
       "无法读取安装包："},
      {"gone", [&] { fs::remove(pkg); }, "无法读取安装包："},
  };
  for (const Case& c : cases) {
    // Opening by name follows a link. After the link case this writes into `victim`, which does
    // not matter to "gone", since that removes the name anyway. A case placed between them would
    // start from a link, not a plain file.
    std::ofstream(pkg, std::ios::binary | std::ios::trunc) << body;
    c.change();
    const Status verified = updater::verify_package(package_path(), sha);
    EXPECT_FALSE(verified) << c.name;
    // rfind with start 0 can match only at the beginning, so this tests for a prefix; what follows
    // the colon is left open.
    EXPECT_EQ(verified.error().rfind(c.error_start, 0), 0u) << c.name << ": " << verified.error();
  }
}

// A manifest carries its issue and expiry times: one that has expired, or that is older than the
// newest one seen (a replay), is refused.
TEST(UpdateManifestTimes, ExpiredMissingAndReplayedAreRefused) {
  // Fixed times instead of the clock, so the limits can be tested to the second.
  const QDateTime now = updater::manifest_time(QStringLiteral("2026-12-18T04:00:00Z"));
  const QDateTime seen = updater::manifest_time(QStringLiteral("2026-12-10T00:00:00Z"));
  ASSERT_TRUE(now.isValid() && seen.isValid());
  struct Case {
    const char* issued;
    const char* expires;
    const char* error;  // empty: accepted
  };
  const char* const no_times = "更新清单没有有效的签发和过期时间，已拒绝";
  // Both limits are tested exactly: issued at the same second as `seen` is accepted, one second
  // earlier is a replay, and an expiry equal to `now` has already expired. The malformed times
  // must match the form 2026-12-11T00:00:00Z exactly, so even a valid +08:00 offset is refused.
  for (const Case& c : {
           Case{"2026-12-11T00:00:00Z", "2027-01-10T00:00:00Z", ""},
           Case{"2026-12-10T00:00:00Z", "2027-01-10T00:00:00Z", ""},  // the newest seen again
           Case{"2026-12-09T23:59:59Z", "2027-01-10T00:00:00Z",
                "更新清单早于已见过的清单（2026-12-10T00:00:00Z），可能是重放，已拒绝"},
           Case{"2026-12-11T00:00:00Z", "2026-12-18T04:00:00Z",
                "更新清单已过期（2026-12-18T04:00:00Z），请检查系统时间或稍后再试"},
           Case{nullptr, "2027-01-10T00:00:00Z", no_times},
           Case{"2026-12-11T00:00:00Z", nullptr, no_times},
           Case{"2026-12-11", "2027-01-10T00:00:00Z", no_times},
           Case{"2026-12-11T00:00:00+08:00", "2027-01-10T00:00:00Z", no_times},
           Case{"2026-13-11T00:00:00Z", "2027-01-10T00:00:00Z", no_times},
           Case{"2026-12-11 00:00:00Z", "2027-01-10T00:00:00Z", no_times},
           Case{"2026-1-11T00:00:00Z", "2027-01-10T00:00:00Z", no_times},
           Case{"2026-12-11T00:00:0xZ", "2027-01-10T00:00:00Z", no_times},
       }) {
    QVariantMap m;
    if (c.issued) m[QStringLiteral("issued")] = QString::fromLatin1(c.issued);
    if (c.expires) m[QStringLiteral("expires")] = QString::fromLatin1(c.expires);
    const Status checked = updater::check_times(m, now, seen);
    // error() is empty on success, so one comparison covers accepted and refused cases.
    EXPECT_EQ(checked.error(), c.error) << (c.issued ? c.issued : "-") << " / " << (c.expires ? c.expires : "-");
  }
  // Nothing seen yet: any unexpired manifest.
  EXPECT_TRUE(updater::check_times({{QStringLiteral("issued"), QStringLiteral("2020-01-01T00:00:00Z")},
                                    {QStringLiteral("expires"), QStringLiteral("2027-01-01T00:00:00Z")}},
                                   now, {}));
}

// Through the server: an accepted manifest's issue time is kept; an older one served afterwards,
// even with a good signature, is refused and leaves the kept time alone.
TEST_F(UpdateServerTest, ReplayedManifestIsRefusedAfterANewerOne) {
  // Kept in a variable because utc() reads the clock: the comparisons with newest_seen() below
  // need the very same second.
  const std::string newer_issued = utc(-60);
  const std::string newer =
      R"({"issued":")" + newer_issued + R"(","expires":")" + utc(86400) + R"(","version":"1.6.0"})";
  // Unexpired and, once published, signed with the right key, so its age against the kept time is
  // the only reason to refuse it. It names "issued" itself, so with_times leaves it as it is.
  const std::string older =
      R"({"issued":")" + utc(-86400) + R"(","expires":")" + utc(86400) + R"(","version":"1.5.0"})";
  server.publish(newer, keys.pair.secret_key);
  Reports r = run_check(server.base());
  ASSERT_EQ(r.ok.size(), 1) << r.failed.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(updater::newest_seen(), updater::manifest_time(QString::fromStdString(newer_issued)));

  server.publish(older, keys.pair.secret_key);
  r = run_check(server.base());
  ASSERT_EQ(r.failed.size(), 1);
  EXPECT_TRUE(r.failed[0].contains(QStringLiteral("可能是重放"))) << r.failed[0].toStdString();
  EXPECT_EQ(updater::newest_seen(), updater::manifest_time(QString::fromStdString(newer_issued)));

  // Issued now, so it is newer than the kept time and no replay; only the expiry one second ago
  // can refuse it.
  const std::string expired = R"({"issued":")" + utc() + R"(","expires":")" + utc(-1) + R"(","version":"1.7.0"})";
  server.publish(expired, keys.pair.secret_key);
  r = run_check(server.base());
  ASSERT_EQ(r.failed.size(), 1);
  EXPECT_TRUE(r.failed[0].contains(QStringLiteral("已过期"))) << r.failed[0].toStdString();
}

// A package host gets no more than the signed size, and cannot hold the download open with a
// trickle: each answer ends in a failure, and no package is left behind.
TEST_F(UpdateServerTest, HostilePackageHostsAreCutOff) {
  const std::string body = package_bytes(64 * 1024);
  const auto size = static_cast<qint64>(body.size());
  const QString sha = QString::fromStdString(sha256_hex(body));
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  const char* const too_large = "安装包大于更新清单给出的大小，已中止";
  // The first answer gives itself away by a length of 65537 against the signed 65536. The second
  // and third announce no such length, so the limit must hold on the bytes as they arrive. The
  // fourth stays below the size and must fall to the speed limit.
  const std::vector<Case> cases = {
      {"announced larger", Reply{200, {}, body + "x"}, too_large},
      {"larger without a length", Reply{200, {}, body + std::string(4096, 'x'), false, false, true}, too_large},
      {"endless", Reply{200, {}, "", false, true}, too_large},
      {"trickle", Reply{200, {}, "", false, false, false, 200},
       "检查更新失败：传输过慢（2 秒内平均每秒不足 1000 字节）"},
  };
  for (const Case& c : cases) {
    server.put("/pkg.zip", c.reply);
    Reports r;
    DownloadThread t(QString::fromStdString(server.url("/pkg.zip")), size, sha);
    // Below 1000 bytes per second over 2 seconds counts as too slow, the numbers named in the
    // expected message. The limits have to be set before start(), which is why run_download is not
    // used here.
    t.set_limits({1000, 2});
    QObject::connect(
        &t, &DownloadThread::failed, &t, [&](const QString& m) { r.failed << m; }, Qt::DirectConnection);
    QObject::connect(
        &t, &DownloadThread::finished_ok, &t, [&](const QString& p) { r.ok << p; }, Qt::DirectConnection);
    t.start();
    ASSERT_TRUE(t.wait(120000)) << c.name;
    EXPECT_TRUE(r.ok.isEmpty()) << c.name;
    EXPECT_EQ(r.failed, QStringList{QString::fromUtf8(c.message)}) << c.name;
    EXPECT_FALSE(QFileInfo::exists(package_path())) << c.name;
  }
  // A manifest without a size gives the host no limit: refused before any request.
  const int before = server.hits("/pkg.zip");
  const Reports r = run_download(QString::fromStdString(server.url("/pkg.zip")), 0, sha);
  EXPECT_EQ(r.failed, QStringList{QStringLiteral("更新清单没有给出安装包大小，已拒绝")});
  EXPECT_EQ(server.hits("/pkg.zip"), before);
}

}  // namespace
}  // namespace orvane::test
