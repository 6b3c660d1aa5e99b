// orvane-sign, run as a program: keygen, sign and verify, and the program's own check accepts what
// the tool signed (they share the signature code).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/test_support.h"
#include "update/signing.h"
#include "update/updater.h"

namespace orvane::test {
namespace {

int tool(const std::filesystem::path& cwd, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(path_utf8(cwd)));
  p.start(QString::fromStdString(path_utf8(bin_dir() / "orvane-sign")), args);
  const bool finished = p.waitForFinished(60000);
  if (finished && p.exitStatus() == QProcess::NormalExit) return p.exitCode();
  // A tool that did not start, hung or crashed: say which, with what it wrote.
  std::cerr << "orvane-sign " << args.join(QLatin1Char(' ')).toStdString() << ": "
            << (finished ? "crashed" : "did not finish") << " (" << p.errorString().toStdString() << ", exit code "
            << p.exitCode() << ")\n"
            << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString() << std::endl;
  return -1;
}

TEST(SignTool, KeygenSignVerify) {
  TempDir dir("sign");
  ASSERT_EQ(tool(dir.path(), {QStringLiteral("keygen")}), 0);
  const auto key = dir.path() / "update.key";
  const auto pub = dir.path() / "update.pub";
  ASSERT_TRUE(std::filesystem::exists(key) && std::filesystem::exists(pub));
#ifndef _WIN32  // owner-only permission bits; Windows keeps the key in the user's own folder
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_NE(tool(dir.path(), {QStringLiteral("keygen")}), 0);  // never overwrites a key
  EXPECT_TRUE(signing::valid_public_key(file_bytes(pub)));

  const std::string manifest = R"({"windows":{"version":"1.5.0","url":"新版.zip"}})";
  std::ofstream(dir.path() / utf8_path("清单.json"), std::ios::binary) << manifest;
  ASSERT_EQ(tool(dir.path(), {QStringLiteral("sign"), QStringLiteral("清单.json"), QStringLiteral("update.key")}), 0);
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("update.pub")}), 0);
  // What the tool wrote and signed, the program accepts.
  const std::string signed_manifest = file_bytes(dir.path() / utf8_path("清单.json"));
  EXPECT_NE(signed_manifest.find("新版.zip"), std::string::npos);
  EXPECT_TRUE(signing::verify(signed_manifest, file_bytes(dir.path() / utf8_path("清单.json.sig")), file_bytes(pub)));

  // One changed byte, or another key: refused.
  std::ofstream(dir.path() / utf8_path("清单.json"), std::ios::binary) << signed_manifest << ' ';
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("update.pub")}), 1);
  std::ofstream(dir.path() / utf8_path("清单.json"), std::ios::binary) << signed_manifest;
  std::ofstream(dir.path() / "other.pub", std::ios::binary) << signing::generate_key_pair().public_key;
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("other.pub")}), 1);
  // A secret key is not a public key.
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("update.key")}), 1);
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("bogus")}), 2);
}

// The secret key is created exclusively: a name that is taken, even by a link that leads nowhere
// (through which the key would land where someone else chose), stops keygen.
TEST(SignTool, KeygenNeverWritesThroughALink) {
  TempDir dir("keygen");
  const auto elsewhere = dir.path() / "elsewhere.key";
  std::error_code ec;
  std::filesystem::create_symlink(elsewhere, dir.path() / "update.key", ec);
  if (ec) GTEST_SKIP() << "this system cannot make a link here: " << ec.message();
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("keygen")}), 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "update.pub"));
}

// `sign` stamps the manifest with its issue and expiry times, and the program accepts exactly what
// was written and signed.
TEST(SignTool, SignStampsIssueAndExpiryTimes) {
  TempDir dir("stamp");
  ASSERT_EQ(tool(dir.path(), {QStringLiteral("keygen")}), 0);
  std::ofstream(dir.path() / "latest.json", std::ios::binary)
      << R"({"windows":{"version":"1.5.0","size":10},"issued":"2000-01-01T00:00:00Z"})";
  ASSERT_EQ(tool(dir.path(), {QStringLiteral("sign"), QStringLiteral("latest.json"), QStringLiteral("update.key"),
                              QStringLiteral("--days"), QStringLiteral("7")}),
            0);
  const std::string manifest = file_bytes(dir.path() / "latest.json");
  EXPECT_TRUE(
      signing::verify(manifest, file_bytes(dir.path() / "latest.json.sig"), file_bytes(dir.path() / "update.pub")));
  const QVariantMap m = QJsonDocument::fromJson(QByteArray::fromStdString(manifest)).object().toVariantMap();
  const QDateTime issued = updater::manifest_time(m.value(QStringLiteral("issued")).toString());
  const QDateTime expires = updater::manifest_time(m.value(QStringLiteral("expires")).toString());
  ASSERT_TRUE(issued.isValid() && expires.isValid()) << manifest;
  EXPECT_LE(std::abs(issued.secsTo(QDateTime::currentDateTimeUtc())), 600);
  EXPECT_EQ(issued.secsTo(expires), 7 * 86400);
  EXPECT_EQ(m.value(QStringLiteral("windows")).toMap().value(QStringLiteral("version")).toString(),
            QStringLiteral("1.5.0"));
  EXPECT_TRUE(updater::check_times(m, QDateTime::currentDateTimeUtc(), issued));
  // Not a JSON object, or a bad number of days: nothing written.
  std::ofstream(dir.path() / "bad.json", std::ios::binary) << "[1]";
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("sign"), QStringLiteral("bad.json"), QStringLiteral("update.key")}), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.json.sig"));
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("sign"), QStringLiteral("latest.json"), QStringLiteral("update.key"),
                              QStringLiteral("--days"), QStringLiteral("0")}),
            2);
}

}  // namespace
}  // namespace orvane::test
