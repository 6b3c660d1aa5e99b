// orvane-sign, run as a program: keygen, sign and verify, and the program's own check accepts what
// the tool signed (they share the signature code).
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/test_support.h"
#include "update/signing.h"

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
  const auto perms = std::filesystem::status(key).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
#endif
  EXPECT_NE(tool(dir.path(), {QStringLiteral("keygen")}), 0);  // never overwrites a key
  EXPECT_TRUE(signing::valid_public_key(file_bytes(pub)));

  const std::string manifest = R"({"windows":{"version":"1.5.0","url":"新版.zip"}})";
  std::ofstream(dir.path() / utf8_path("清单.json"), std::ios::binary) << manifest;
  ASSERT_EQ(tool(dir.path(), {QStringLiteral("sign"), QStringLiteral("清单.json"), QStringLiteral("update.key")}), 0);
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("update.pub")}), 0);
  // What the tool signed, the program accepts.
  EXPECT_TRUE(signing::verify(manifest, file_bytes(dir.path() / utf8_path("清单.json.sig")), file_bytes(pub)));

  // One changed byte, or another key: refused.
  std::ofstream(dir.path() / utf8_path("清单.json"), std::ios::binary) << manifest << ' ';
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("update.pub")}), 1);
  std::ofstream(dir.path() / utf8_path("清单.json"), std::ios::binary) << manifest;
  std::ofstream(dir.path() / "other.pub", std::ios::binary) << signing::generate_key_pair().public_key;
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("other.pub")}), 1);
  // A secret key is not a public key.
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("verify"), QStringLiteral("清单.json"), QStringLiteral("update.key")}), 1);
  EXPECT_EQ(tool(dir.path(), {QStringLiteral("bogus")}), 2);
}

}  // namespace
}  // namespace orvane::test
