// orvane-nodes --config: the configuration the program would write for a profile file.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <fstream>
#include <sstream>

#include "engine/core_config.h"
#include "support/test_support.h"

namespace orvane {
namespace {

using json = nlohmann::ordered_json;

// Runs the real program as a child process on a profile in a temporary folder, rebuilds the same
// configuration in-process through build_config and compares the two, first as JSON and then byte
// for byte. The profile is read again afterwards, and a second run names a path that does not
// exist.
TEST(ConfigTool, PrintsTheConfigurationOfAProfileWithoutChangingIt) {
  test::TempDir dir("tool");
  const auto profile = dir.path() / "profiles.json";
  const std::string text = R"({"settings":{"mixed_port":7890,"rule_mode":"direct"},
    "subscriptions":[{"id":"s1","name":"订阅","url":"https://example.com/s?token=1","nodes":[
      {"id":"bbbbbbbbbbbb","type":"wireguard","name":"wg","server":"w","port":2408,"private_key":"K"}]}],
    "proxies":[{"id":"aaaaaaaaaaaa","type":"socks","name":"s","server":"127.0.0.1","port":1080},
               {"id":"cccccccccccc","type":"socks","name":"s","server":"127.0.0.1","port":1080}],
    "selected":"bbbbbbbbbbbb"})";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it. Binary mode keeps the line ends unchanged, so the later byte
  // comparison also holds on Windows.
  std::ofstream(profile, std::ios::binary) << text;

  QProcess tool;
  tool.start(QString::fromStdString(test::path_utf8(test::bin_dir() / "orvane-nodes")),
             {QStringLiteral("--config"), QString::fromStdString(test::path_utf8(profile))});
  ASSERT_TRUE(tool.waitForFinished(30000));
  ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
  const QByteArray out = tool.readAllStandardOutput();
  json printed = json::parse(out.constData(), out.constData() + out.size());

  // What write_config would write: the store's view of the profile (defaults filled in, the
  // duplicate hand-made node dropped), the tool's own folder as resource folder; only the
  // secret is fresh on every run.
  const json nodes = json::parse(R"([{"id":"aaaaaaaaaaaa","type":"socks","name":"s","server":"127.0.0.1","port":1080},
    {"id":"bbbbbbbbbbbb","type":"wireguard","name":"wg","server":"w","port":2408,"private_key":"K"}])");
  json settings = json::parse(R"({"mixed_port":7890,"api_port":9090,"rule_mode":"direct"})");
  // The secret differs on each run, so it is taken from the output and handed to build_config;
  // with another one the comparison below would fail. Only its length is checked independently.
  const std::string secret = printed["experimental"]["clash_api"]["secret"];
  EXPECT_EQ(secret.size(), 32u);
  const json expected = build_config(nodes, settings, json("bbbbbbbbbbbb"), ConfigOptions{test::bin_dir(), secret});
  EXPECT_EQ(printed, expected);
  // JSON equality ignores white space and line ends, so the raw output is also held against
  // config_text.
  EXPECT_EQ(std::string(out.constData(), static_cast<std::size_t>(out.size())), config_text(expected));

  std::ifstream in(profile, std::ios::binary);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), text);

  QProcess missing;
  missing.start(QString::fromStdString(test::path_utf8(test::bin_dir() / "orvane-nodes")),
                {QStringLiteral("--config"), QString::fromStdString(test::path_utf8(dir.path() / "none.json"))});
  ASSERT_TRUE(missing.waitForFinished(30000));
  EXPECT_EQ(missing.exitCode(), 2);
}

}  // namespace
}  // namespace orvane
