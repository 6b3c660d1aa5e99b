// Real files: published rule sets decode and re-encode to the same payload; the compiler tool;
// the six rule sets the build places beside the executable.
#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <random>

#include "rule_set_test_util.h"
#include "support/test_support.h"

namespace orvane {
namespace {

using test::file_bytes;

// Keys in the domain matcher, counted from what the reader gives back.
std::size_t _key_count(const DefaultRuleItems& it, int version) {
  std::size_t n = it.domain.size();
  for (const auto& s : it.domain_suffix) n += (version == 1 && s[0] != '.') ? 2 : 1;
  return n;
}

// The published files lie in the shared fixtures; a build that cannot find them says where it looked.
class RuleSetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no published rule sets in " << test::path_utf8(dir)
                                                    << " (configure with ORVANE_SHARED_DIR set to the shared folder)";
  }
  const std::filesystem::path dir = test::shared_dir() / "fixtures" / "srs";
};

TEST_F(RuleSetFiles, PublishedFilesRoundTrip) {
  struct Case {
    const char* file;
    int version;
    std::size_t keys, regexes, cidrs;
    const char* suffix;  // one suffix the set must hold, or ""
  };
  // Figures from the fixtures' own description (keys per matcher, regex count).
  const Case cases[] = {
      {"geoip-ax.v1.srs", 1, 0, 0, 2, ""},
      {"geoip-cn.v1.srs", 1, 0, 0, 0, ""},
      {"geosite-cn.v1.srs", 1, 12050, 36, 0, "baidu.com"},
      {"geosite-category-ads-all.v1.srs", 1, 1489, 3, 0, "doubleclick.net"},
      {"geosite-netflix.v1.srs", 1, 47, 4, 0, "netflix.com"},
      {"geosite-netflix.v2.srs", 2, 47, 4, 0, ".netflix.com"},
      {"geosite-youtube.v1.srs", 1, 351, 0, 0, "youtube.com"},
      {"geosite-disney.v1.srs", 1, 317, 1, 0, "disneyplus.com"},
      {"geosite-disney.v2.srs", 2, 317, 1, 0, ".disneyplus.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = file_bytes(dir / c.file);
    ASSERT_FALSE(bytes.empty());
    std::string error;
    const auto rs = decode_rule_set(bytes, &error);
    ASSERT_TRUE(rs) << error;
    EXPECT_EQ(rs->version, c.version);
    ASSERT_EQ(rs->rules.size(), 1u);
    const auto& it = rs->rules[0].items;
    EXPECT_EQ(_key_count(it, c.version), c.keys);
    EXPECT_EQ(it.domain_regex.size(), c.regexes);
    if (c.cidrs) {
      EXPECT_EQ(it.ip_cidr.size(), c.cidrs);
    }
    if (*c.suffix) {
      EXPECT_NE(std::find(it.domain_suffix.begin(), it.domain_suffix.end(), c.suffix), it.domain_suffix.end());
    }

    const auto original = rule_set_payload(bytes, &error);
    ASSERT_TRUE(original) << error;
    const auto again = encode_rule_set_payload(*rs, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(*again == *original) << "re-encoded payload differs (" << again->size() << " vs " << original->size()
                                     << " bytes)";
    // The whole file, through the compressor, reads back the same.
    const auto file = encode_rule_set(*rs, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->substr(0, 4), bytes.substr(0, 4));
    EXPECT_EQ(rule_set_payload(*file), original);
  }
}

// The IP set is rebuilt from CIDRs in any order: shuffled input gives the published payload.
TEST_F(RuleSetFiles, ShuffledCidrsGiveThePublishedIpSet) {
  const std::string bytes = file_bytes(dir / "geoip-cn.v1.srs");
  auto rs = decode_rule_set(bytes);
  ASSERT_TRUE(rs);
  auto& cidrs = rs->rules[0].items.ip_cidr;
  EXPECT_EQ(cidrs.front(), "1.0.1.0/24");
  std::shuffle(cidrs.begin(), cidrs.end(), std::mt19937(7));
  EXPECT_TRUE(encode_rule_set_payload(*rs) == rule_set_payload(bytes));
}

// A version-2 file written again as version 1 is the published version-1 file: the keys are the
// same, only the suffix notation differs.
TEST_F(RuleSetFiles, VersionTwoRewrittenAsVersionOne) {
  for (const char* name : {"geosite-netflix", "geosite-disney"}) {
    SCOPED_TRACE(name);
    auto v2 = decode_rule_set(file_bytes(dir / (std::string(name) + ".v2.srs")));
    ASSERT_TRUE(v2);
    v2->version = 1;
    EXPECT_TRUE(encode_rule_set_payload(*v2) == rule_set_payload(file_bytes(dir / (std::string(name) + ".v1.srs"))));
  }
}

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

ToolRun _run_compiler(const QStringList& args) {
  QProcess p;
  p.start(QString::fromStdString(test::path_utf8(test::bin_dir() / "orvane-srs-compile")), args);
  ToolRun run;
  if (!p.waitForFinished(60000)) return run;
  run.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  run.out = p.readAllStandardOutput().toStdString();
  run.err = p.readAllStandardError().toStdString();
  return run;
}

QString _q(const std::filesystem::path& p) { return QString::fromStdString(test::path_utf8(p)); }

void _write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

TEST(RuleSetCompiler, CompilesDecodesAndRefuses) {
  test::TempDir dir("srs");
  const auto source = dir.path() / test::utf8_path("规则 源.json");
  _write(source, R"({
    // declared 3, but nothing needs more than 2
    "version": 3,
    "rules": [{"domain_suffix": ["example.com", ".sub.example.org"], "ip_cidr": "10.0.0.0/8"}]
  })");

  // Without -o the output sits beside the source, ".json" replaced by ".srs".
  ToolRun run = _run_compiler({_q(source)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto output = dir.path() / test::utf8_path("规则 源.srs");
  const std::string bytes = file_bytes(output);
  std::string error;
  const auto rs = decode_rule_set(bytes, &error);
  ASSERT_TRUE(rs) << error;
  EXPECT_EQ(rs->version, 2);
  auto want = parse_rule_set_source(file_bytes(source));
  ASSERT_TRUE(want);
  want->version = 2;
  EXPECT_TRUE(encode_rule_set_payload(*rs) == encode_rule_set_payload(*want));

  // --version forces the version byte.
  const auto v3 = dir.path() / "v3.srs";
  run = _run_compiler({QStringLiteral("--version"), QStringLiteral("3"), QStringLiteral("-o"), _q(v3), _q(source)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(file_bytes(v3)[3], '\x03');

  // --decode prints the JSON source form.
  run = _run_compiler({QStringLiteral("--decode"), _q(output)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(run.out), rule_set_to_json(*rs));

  // A bad source fails with the reason and leaves no output behind.
  const auto bad = dir.path() / "bad.json";
  _write(bad, R"({"rules": []})");
  run = _run_compiler({_q(bad)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("missing rule-set version"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.srs"));

  // A broken .srs is reported, not printed.
  _write(bad, "SRS\x02garbage");
  run = _run_compiler({QStringLiteral("--decode"), _q(bad)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("zlib: invalid header"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());

  EXPECT_EQ(_run_compiler({}).exit_code, 2);
}

// The six rule sets the core configuration names are built beside the executable from the
// committed sources, as version 2.
TEST(RuleSetBundled, SixRuleSetsBuiltFromTheirSources) {
  struct Case {
    const char* tag;
    const char* suffix;  // a name the set must hold, or "" for an IP set
  };
  const Case cases[] = {
      {"geosite-category-ads-all", "doubleclick.net"},
      {"geosite-cn", "cn"},
      {"geoip-cn", ""},
      {"geosite-netflix", "netflix.com"},
      {"geosite-youtube", "youtube.com"},
      {"geosite-disney", "disneyplus.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto built = test::bin_dir() / "assets/rules" / (std::string(c.tag) + ".srs");
    std::string error;
    const auto rs = read_rule_set_file(built, &error);
    ASSERT_TRUE(rs) << error;
    EXPECT_EQ(rs->version, 2);
    ASSERT_EQ(rs->rules.size(), 1u);
    const auto& it = rs->rules[0].items;
    if (*c.suffix) {
      EXPECT_NE(std::find(it.domain_suffix.begin(), it.domain_suffix.end(), c.suffix), it.domain_suffix.end());
    } else {
      const auto v6 = std::find_if(it.ip_cidr.begin(), it.ip_cidr.end(),
                                   [](const std::string& s) { return s.find(':') != std::string::npos; });
      EXPECT_GT(v6 - it.ip_cidr.begin(), 1000);  // IPv4 ranges first, then IPv6
      EXPECT_GT(it.ip_cidr.end() - v6, 1000);
    }

    const auto source = parse_rule_set_source(
        file_bytes(test::source_dir() / "assets/rules/source" / (std::string(c.tag) + ".json")), &error);
    ASSERT_TRUE(source) << error;
    EXPECT_TRUE(encode_rule_set_payload(*rs) == encode_rule_set_payload(*source)) << "stale build output";
  }
  std::string error;
  EXPECT_FALSE(read_rule_set_file(test::bin_dir() / "assets/rules/none.srs", &error));
  EXPECT_NE(error.find("no such file or directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace orvane
