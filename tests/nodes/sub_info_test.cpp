// Usage info: header lines, document lines, the merge that prefers the document, and sizes.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>

#include "nodes/sub_info.h"

namespace orvane {

using namespace nodes::detail;

namespace {

using Lines = std::vector<std::string>;
// A 64-bit constant, because products such as 2 * GiB already exceed a 32-bit int.
constexpr std::int64_t GiB = 1024LL * 1024 * 1024;

// Writes all four fields every time, so a test with no expiry passes 0, for which the parser is
// expected to give no expiry line.
std::string usage(std::int64_t up, std::int64_t down, std::int64_t total, std::int64_t expire) {
  return "upload=" + std::to_string(up) + "; download=" + std::to_string(down) + "; total=" + std::to_string(total) +
         "; expire=" + std::to_string(expire);
}

TEST(FmtBytes, Table) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain bytes are truncated, not rounded: 1023.9 gives 1023, and -0.5 gives 0 without a minus
  // sign. The unit is chosen before rounding, so 1048575, one byte short of 1 MB, stays in KB and
  // prints as 1024.0. TB is the last unit, so 5e15 / 1024^4 prints as 4547.5 TB.
  const Case cases[] = {{0, "0 B"},
                        {512, "512 B"},
                        {1023.9, "1023 B"},
                        {1536, "1.5 KB"},
                        {1024, "1.0 KB"},
                        {20.0 * GiB, "20.0 GB"},
                        {1048575, "1024.0 KB"},
                        {5e15, "4547.5 TB"},
                        {-5.7, "-5 B"},
                        {-0.5, "0 B"}};
  for (const Case& c : cases) EXPECT_EQ(_fmt_bytes(c.in), c.out) << c.in;
  // Text that isn't a finite decimal number counts as zero; 1e999 is too large for a double.
  for (const char* text : {"abc", "", "1e999", "nan", "0x10"}) EXPECT_EQ(_fmt_bytes(text), "0 B") << text;
  EXPECT_EQ(_fmt_bytes(" +1536 "), "1.5 KB");
  // 2000 / 1024 is 1.95, which rounds to 2.0.
  EXPECT_EQ(_fmt_bytes("2e3"), "2.0 KB");
}

// Used is upload plus download, and the percentage is its share of the total. In the huge case
// 8388608 TB is 2^63 / 2^40, so the sum has to stop at the 64-bit maximum; the true sum would
// print twice that. With a repeated key the last value wins, hence 4096 and not 2048.
TEST(ParseUserinfo, TotalUsedLeft) {
  EXPECT_EQ(_parse_userinfo(usage(1 * GiB, 2 * GiB, 10 * GiB, 0)),
            (Lines{"套餐总量：10.0 GB", "已用流量：3.0 GB（30%）", "剩余流量：7.0 GB"}));
  // Over the total: nothing left, 100%.
  EXPECT_EQ(_parse_userinfo(usage(6 * GiB, 6 * GiB, 10 * GiB, 0)),
            (Lines{"套餐总量：10.0 GB", "已用流量：12.0 GB（100%）", "剩余流量：0 B"}));
  // Odd spelling: blanks, capitals, a repeated key, decimal fractions and pieces without "=".
  EXPECT_EQ(_parse_userinfo(" Upload = 1.5; DOWNLOAD=1024 ;total=2048;junk;total=4096"),
            (Lines{"套餐总量：4.0 KB", "已用流量：1.0 KB（25%）", "剩余流量：3.0 KB"}));
  // Huge values stay correct instead of overflowing.
  EXPECT_EQ(_parse_userinfo(usage(INT64_MAX, INT64_MAX, INT64_MAX, 0))[1], "已用流量：8388608.0 TB（100%）");
  // Zero means "not stated" for both fields, so neither produces a line.
  EXPECT_TRUE(_parse_userinfo("total=0; expire=0").empty());
  EXPECT_TRUE(_parse_userinfo("").empty());
}

TEST(ParseUserinfo, ExpiryInLocalDays) {
  const QDateTime in_ten_days = QDateTime::currentDateTime().addDays(10);
  // Whole seconds drop the milliseconds and some time passes before parsing, so rounding the
  // elapsed time down would give 9 days. The expected 10 needs a count of calendar days.
  const Lines future = _parse_userinfo("expire=" + std::to_string(in_ten_days.toSecsSinceEpoch()));
  // Stops the test here if the list is empty, since future[0] below would then be out of bounds.
  ASSERT_EQ(future.size(), 1u);
  const QByteArray date = in_ten_days.date().toString(QStringLiteral("yyyy-MM-dd")).toUtf8();
  EXPECT_EQ(future[0], "套餐到期：" + date.toStdString() + "（剩余 10 天）");
  // The first 24 bytes are five 3-byte characters and nine of the date. The last digit is left out
  // because it depends on the time zone: 86400 is January 2 in UTC but still January 1 further
  // west.
  EXPECT_EQ(_parse_userinfo("expire=86400")[0].substr(0, 24), "套餐到期：1970-01-0");
  // A past date shows 0 days left, not a negative count.
  EXPECT_NE(_parse_userinfo("expire=86400")[0].find("（剩余 0 天）"), std::string::npos);
  // Beyond the year 9999 there is no date to show.
  EXPECT_TRUE(_parse_userinfo("expire=999999999999999").empty());
}

TEST(ParseUserinfo, HeadersByAnyCase) {
  EXPECT_EQ(
      _parse_userinfo(Headers{{"Subscription-Userinfo", usage(0, 0, 1024, 0)}, {"Profile-Update-Interval", "24.9"}}),
      (Lines{"套餐总量：1.0 KB", "已用流量：0 B（0%）", "剩余流量：1.0 KB", "自动更新间隔：每 24 小时"}));
  // An empty first header falls through to the second name.
  EXPECT_EQ(_parse_userinfo(Headers{{"subscription-userinfo", ""}, {"profile-userinfo", "total=2048"}})[0],
            "套餐总量：2.0 KB");
  // An interval alone gives nothing; an unreadable interval adds nothing.
  EXPECT_TRUE(_parse_userinfo(Headers{{"profile-update-interval", "12"}}).empty());
  // The three lines are total, used and left; a total alone is enough for them.
  EXPECT_EQ(_parse_userinfo(Headers{{"subscription-userinfo", "total=1"}, {"profile-update-interval", "soon"}}).size(),
            3u);
}

TEST(ClassifyInfo, Table) {
  struct Case {
    const char* line;
    InfoKind kind;
  };
  // Several lines hold the same word, so precedence matters: the first contains 剩余 but must be
  // reset. A bare 剩余 counts as left only with a size unit, in either case, so "3 天" ends up as
  // other.
  const Case cases[] = {
      {"距离下次重置剩余：3 天", InfoKind::reset},
      {"套餐到期：2026-01-01", InfoKind::expire},
      {"过期时间", InfoKind::expire},
      {"自动更新间隔", InfoKind::interval},
      {"总流量：100 GB", InfoKind::total},
      {"已用 3 GB", InfoKind::used},
      {"剩余流量：1 GB", InfoKind::left},
      {"剩余 12.5 gb", InfoKind::left},
      {"剩余 3 天", InfoKind::other},
      {"官网 example.com", InfoKind::other},
  };
  for (const Case& c : cases) EXPECT_EQ(_classify_info(c.line), c.kind) << c.line;
}

TEST(ExtractSubInfo, DocumentLinesWinOverHeaderLinesOfTheSameKind) {
  const std::string yaml = R"(
proxies:
  - {name: "剩余流量：12.5 GB", type: ss, server: x, port: 1}
  - {name: "官网: example.com 防失联", type: ss, server: x, port: 1}
  - {name: "套餐到期：2030-01-01", type: ss, server: x, port: 1}
  - {name: "到期时间：明天", type: ss, server: x, port: 1}
  - {name: "  剩余流量：12.5 GB ", type: ss, server: x, port: 1}
  - {name: 香港 01, type: ss, server: x, port: 1}
  - {tag: "备用 traffic 说明", type: ss, server: x, port: 1}
)";
  // On its own this header would give 7.0 GB left; the document's 12.5 GB must replace it.
  const Headers headers{{"subscription-userinfo", usage(GiB, 2 * GiB, 10 * GiB, 0)}};
  // Known kinds come first in a fixed order, then the other notes, so the website line follows the
  // expiry although the document has it earlier. Only the first expiry survives, the padded
  // duplicate is trimmed away, the ordinary node is skipped, and a tag serves as a name too.
  EXPECT_EQ(extract_sub_info(yaml, headers),
            (Lines{"套餐总量：10.0 GB", "已用流量：3.0 GB（30%）", "剩余流量：12.5 GB", "套餐到期：2030-01-01",
                   "官网: example.com 防失联", "备用 traffic 说明"}));
}

TEST(ExtractSubInfo, RemarksOfLinkLists) {
  // The remarks are percent-encoded UTF-8 and must be decoded before they can match; the first
  // becomes "剩余流量：1 GB".
  const std::string links =
      "trojan://p@a#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%EF%BC%9A1%20GB\ntrojan://p@b#HK\n"
      "trojan://p@c#Expire%3A%202030-01-01";
  const Lines expected{"剩余流量：1 GB", "Expire: 2030-01-01"};
  EXPECT_EQ(extract_sub_info(links), expected);
  // The same list wrapped in base64 as a whole must give the same result.
  const QByteArray encoded = QByteArray::fromStdString(links).toBase64();
  EXPECT_EQ(extract_sub_info(encoded.toStdString()), expected);
  // Only links have remarks: comments of a document and "#" inside its values are none, nor is a
  // comment line among links.
  const std::string yaml =
      "# 将指定规则集中的目标 IP CIDR 规则添加到防火墙，流量直连\n"
      "proxies:\n  - {name: HK, type: ss, server: x, port: 1}  # 剩余流量：9 GB\n"
      "proxy-providers:\n  p: {url: \"https://x.example/sub#剩余流量：1 GB\"}\n"
      "#  url: https://x.example/sub#套餐到期：2031-01-01\n";
  EXPECT_EQ(extract_sub_info(yaml), Lines{});
  // The URL sits on a line of its own, so a plain line-by-line search for "#" would wrongly pick
  // up its fragment.
  EXPECT_EQ(extract_sub_info("{\"outbounds\":[{\"tag\":\"a\"}],\n \"x\":\"https://x.example/#剩余流量：1 GB\"}"),
            Lines{});
  EXPECT_EQ(extract_sub_info("# 剩余流量：9 GB\ntrojan://p@a#HK\n"), Lines{});
  // A sing-box document's tags.
  EXPECT_EQ(extract_sub_info(R"({"outbounds":[{"tag":"流量重置日：1 号"},{"tag":"a"},3]})"), Lines{"流量重置日：1 号"});
}

TEST(ExtractSubInfo, ExpiryTimePseudoNode) {
  const std::string yaml =
      "proxies:\n  - {name: \"过期时间：2026-04-21\", type: ss, server: x, port: 1}\n"
      "  - {name: HK, type: ss, server: x, port: 1}\n";
  EXPECT_EQ(extract_sub_info(yaml), Lines{"过期时间：2026-04-21"});
}

TEST(ExtractSubInfo, NothingGivesNothing) {
  EXPECT_TRUE(extract_sub_info("").empty());
  EXPECT_TRUE(extract_sub_info("", Headers{}).empty());
  // Bytes that are not valid UTF-8, in the body or in a header, must give an empty list and not an
  // exception.
  EXPECT_TRUE(extract_sub_info("\xff\xfe garbage", Headers{{"subscription-userinfo", "\xff"}}).empty());
}

}  // namespace
}  // namespace orvane
