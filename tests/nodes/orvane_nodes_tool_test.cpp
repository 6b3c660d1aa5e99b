// The orvane-nodes tool, run as a child process: nodes as JSON lines, usage lines with a headers
// file, and exit code 0 for any text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QProcess>
#include <QStringList>

#include "nodes/node.h"
#include "support/test_support.h"

namespace orvane {
namespace {

struct ToolRun {
  int code = -1;
  std::string out;
};

ToolRun run_tool(const QStringList& args, const std::string& stdin_text = {}) {
  QProcess p;
  p.start(QString::fromStdString(test::path_utf8(test::bin_dir() / "orvane-nodes")), args);
  EXPECT_TRUE(p.waitForStarted(10000));
  p.write(stdin_text.data(), static_cast<qint64>(stdin_text.size()));
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString()};
}

std::string write_file(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.path() / test::utf8_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return test::path_utf8(path);
}

TEST(OrvaneNodesTool, PrintsOneJsonLinePerNode) {
  const test::TempDir dir;
  const std::string file = write_file(dir, "订阅.txt", "trojan://p@a:1#A\nvless://u@b:2#B\nnot a link\n");
  for (const ToolRun& r :
       {run_tool({QString::fromStdString(file)}), run_tool({}, "trojan://p@a:1#A\nvless://u@b:2#B\n")}) {
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) names.push_back(Node::parse(line).at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  }
}

TEST(OrvaneNodesTool, InfoWithHeadersFile) {
  const test::TempDir dir;
  const std::string text =
      write_file(dir, "sub.txt", "trojan://p@a:1#%E5%A5%97%E9%A4%90%E5%88%B0%E6%9C%9F%EF%BC%9A2031-01-01");
  const std::string headers =
      write_file(dir, "headers.txt",
                 "HTTP/1.1 200 OK\r\nSubscription-Userinfo: upload=0; download=512; total=1024\r\n"
                 "profile-update-interval: 12\r\n");
  const ToolRun r = run_tool({QStringLiteral("--info"), QStringLiteral("--headers"), QString::fromStdString(headers),
                              QString::fromStdString(text)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(
      r.out,
      "套餐总量：1.0 KB\n已用流量：512 B（50%）\n剩余流量：512 B\n套餐到期：2031-01-01\n自动更新间隔：每 12 小时\n");
}

TEST(OrvaneNodesTool, ExitsZeroForAnyText) {
  std::string garbage = "proxies: [[[[\xff\xfe\x00\x01";
  garbage += std::string(1000, '\x80');
  EXPECT_EQ(run_tool({}, garbage).code, 0);
  EXPECT_EQ(run_tool({QStringLiteral("--info")}, garbage).code, 0);
  EXPECT_EQ(run_tool({}, "").out, "");
  EXPECT_EQ(run_tool({QStringLiteral("--no-such-option")}).code, 2);
}

}  // namespace
}  // namespace orvane
