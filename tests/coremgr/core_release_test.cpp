// Which release the core manager picks, and where it fetches it from.
#include <gtest/gtest.h>

#include "coremgr/core_release.h"

namespace orvane::coremgr {
namespace {

// Parsing and range are judged apart: a tag such as "2.0.0" parses well and is still refused by
// version_in_range, so callers need both checks.
TEST(CoreVersionRange, ParsesReleaseTagsAndKeepsTheRange) {
  struct Case {
    const char* text;
    bool parses;
    // Looked at only when the text parses; in the rows that do not parse its value has no effect.
    bool in_range;
  };
  // The rows sit on both edges of the range: 1.12.0 and 1.14.99 are in, 1.11.9 and 1.15.0 are out.
  // A leading "v" is optional, there must be exactly three numeric parts, and a dash needs
  // something after it.
  const Case cases[] = {
      {"v1.13.2", true, true},  {"1.12.0", true, true},    {"1.14.99", true, true}, {"v1.11.9", true, false},
      {"1.15.0", true, false},  {"2.0.0", true, false},    {"1.13", false, false},  {"1.13.2.1", false, false},
      {"v1.x.2", false, false}, {"1.13.2-", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    const auto v = parse_core_version(c.text);
    EXPECT_EQ(v.has_value(), c.parses) << c.text;
    // The expectation above does not end the test, so this guard keeps an empty result from being
    // dereferenced.
    if (v) {
      EXPECT_EQ(version_in_range(*v), c.in_range) << c.text;
    }
  }
  // The part after the dash is kept in `pre` without the dash, and text() puts it back, so the
  // version survives a round trip.
  const auto beta = parse_core_version("1.14.0-beta.3");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->pre, "beta.3");
  EXPECT_EQ(beta->text(), "1.14.0-beta.3");
}

TEST(CoreRelease, AssetNamesAndAddresses) {
  const CoreVersion v{{1, 13, 2}, {}};
  EXPECT_EQ(asset_name(v, {"windows", "amd64"}), "sing-box-1.13.2-windows-amd64.zip");
  EXPECT_EQ(asset_name(v, {"windows", "arm64"}), "sing-box-1.13.2-windows-arm64.zip");
  EXPECT_EQ(asset_name(v, {"linux", "arm64"}), "sing-box-1.13.2-linux-arm64.tar.gz");

  // With no setting the address is GitHub's; the setting replaces only the part before "/repos/",
  // and a base without a trailing slash is joined with one.
  EXPECT_EQ(release_api_url(Json::object()), "https://api.github.com/repos/SagerNet/sing-box/releases?per_page=50");
  EXPECT_EQ(release_api_url(Json{{"core_release_api", "https://mirror.example/api"}}),
            "https://mirror.example/api/repos/SagerNet/sing-box/releases?per_page=50");
  const std::string asset = "https://github.com/SagerNet/sing-box/releases/download/v1.13.2/x.zip";
  EXPECT_EQ(download_url(asset, Json::object()), asset);
  EXPECT_EQ(download_url(asset, Json{{"core_download_prefix", "https://fast.example"}}),
            "https://fast.example/" + asset);
  EXPECT_EQ(download_url(asset, Json{{"core_download_prefix", "https://fast.example/"}}),
            "https://fast.example/" + asset);
}

// Builds one entry of the API's list. The first character of `tag` is dropped unchecked to get the
// version, so tags must start with "v". The digest is written in capitals on purpose, to show that
// picking turns it into lower case.
Json release(const std::string& tag, std::vector<std::string> platforms, bool prerelease = false, bool draft = false) {
  Json assets = Json::array();
  const std::string v = tag.substr(1);
  for (const auto& p : platforms) {
    const std::string name = "sing-box-" + v + "-" + p + (p.starts_with("windows") ? ".zip" : ".tar.gz");
    assets.push_back({{"name", name},
                      {"size", 1234},
                      {"digest", "sha256:" + std::string(64, 'A')},
                      {"browser_download_url", "https://dl.example/" + name}});
  }
  return {{"tag_name", tag}, {"draft", draft}, {"prerelease", prerelease}, {"assets", assets}};
}

// For linux-amd64 the walk passes 1.15.0 (out of range), 1.14.3-beta.1 (flagged), 1.14.2 (draft)
// and 1.14.0-rc.1 (its name alone), and stops at 1.14.1. For linux-arm64 only 1.11.15 has an
// asset, and that release is too old, so the answer is an error naming the platform.
TEST(CoreRelease, PicksTheNewestReleaseInRangeThatHasThisPlatformsAsset) {
  // Newest first, as the API lists them, with the traps a client must step over.
  const Json list = Json::array({
      release("v1.15.0", {"linux-amd64", "windows-amd64", "windows-arm64"}),       // a series not yet supported
      release("v1.14.3-beta.1", {"linux-amd64", "windows-amd64"}, true),           // pre-release
      release("v1.14.2", {"linux-amd64", "windows-amd64"}, false, true),           // draft
      release("v1.14.0-rc.1", {"linux-amd64", "windows-amd64", "windows-arm64"}),  // named as a pre-release only
      release("v1.14.1", {"linux-amd64", "windows-amd64"}),
      release("v1.13.9", {"linux-amd64", "windows-amd64", "windows-arm64"}),
      release("v1.11.15", {"linux-arm64", "windows-386"}),  // too old
  });
  struct Case {
    CorePlatform platform;
    std::string version;  // empty: refused
    std::string message;
  };
  const Case cases[] = {
      {{"linux", "amd64"}, "1.14.1", ""},
      {{"windows", "amd64"}, "1.14.1", ""},
      {{"windows", "arm64"}, "1.13.9", ""},  // the newest release lacks it: the next one has it
      {{"linux", "arm64"}, "", "没有适用于本机（linux-arm64）的安装包"},
      {{"windows", "386"}, "", "没有适用于本机（windows-386）的安装包"},
  };
  for (const auto& c : cases) {
    const auto picked = pick_release(list, c.platform);
    if (c.version.empty()) {
      EXPECT_FALSE(picked) << c.platform.suffix();
      EXPECT_NE(picked.error().find(c.message), std::string::npos) << picked.error();
      // A refused pick holds no release, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(picked) << c.platform.suffix() << ": " << picked.error();
    EXPECT_EQ(picked->version.text(), c.version);
    EXPECT_EQ(picked->asset, asset_name(picked->version, c.platform));
    EXPECT_EQ(picked->url, "https://dl.example/" + picked->asset);
    // The "sha256:" prefix is gone and the 64 capital letters have become lower case.
    EXPECT_EQ(picked->sha256, std::string(64, 'a'));
    EXPECT_EQ(picked->size, 1234);
  }

  // When the only release is above the range, the error names its version, which tells the user
  // that the program is behind and not that the release lacks a package.
  const auto only_newer = pick_release(Json::array({release("v1.15.1", {"linux-amd64"})}), {"linux", "amd64"});
  ASSERT_FALSE(only_newer);
  EXPECT_NE(only_newer.error().find("最新发布为 1.15.1，本程序尚未适配"), std::string::npos) << only_newer.error();
  // A reply that is not a list gives an error, not an exception.
  EXPECT_FALSE(pick_release(Json::object(), {"linux", "amd64"}));
}

TEST(CoreRelease, AMalformedDigestCountsAsNone) {
  // Another algorithm, digits that are not hex, and an empty value. The last two literals join
  // into one string, "sha512:00", so there are four cases.
  for (const char* digest : {"md5:abc", "sha256:xyz", "sha256:",
                             "sha512:"
                             "00"}) {
    Json r = release("v1.13.2", {"linux-amd64"});
    r["assets"][0]["digest"] = digest;
    const auto picked = pick_release(Json::array({r}), {"linux", "amd64"});
    // The release is still picked: a bad digest empties `sha256` and does not make the picker step
    // over the release.
    ASSERT_TRUE(picked) << digest;
    EXPECT_EQ(picked->sha256, "") << digest;
  }
}

}  // namespace
}  // namespace orvane::coremgr
