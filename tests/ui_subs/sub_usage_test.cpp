// The usage warning read from a subscription's usage lines: a plan ending within three days (or
// ended), more than 90 % of the traffic used, and the lines that give no warning.
#include <gtest/gtest.h>

#include "ui/subs/sub_usage.h"

namespace orvane {
namespace {

const QDate TODAY(2026, 12, 16);

struct Case {
  const char* what;
  QStringList lines;
  QString badge;
  QString toast;
};

TEST(UsageWarning, FromTheStoredLines) {
  const Case cases[] = {
      {"just expired",
       {QStringLiteral("套餐到期：2026-12-15（剩余 0 天）")},
       QStringLiteral("已到期"),
       QStringLiteral("订阅「机场」将于 2026-12-15 到期")},
      {"expires in 2 days",
       {QStringLiteral("套餐总量：100.0 GB"), QStringLiteral("套餐到期：2026-12-18（剩余 2 天）")},
       QStringLiteral("即将到期"),
       QStringLiteral("订阅「机场」将于 2026-12-18 到期")},
      {"expires in 4 days", {QStringLiteral("套餐到期：2026-12-20（剩余 4 天）")}, QString(), QString()},
      {"a document's own expiry line",
       {QStringLiteral("到期时间：2026年12月17日")},
       QStringLiteral("即将到期"),
       QStringLiteral("订阅「机场」将于 2026-12-17 到期")},
      {"no expiry",
       {QStringLiteral("套餐总量：100.0 GB"), QStringLiteral("已用流量：3.0 GB（3%）")},
       QString(),
       QString()},
      {"91 % used",
       {QStringLiteral("套餐总量：100.0 GB"), QStringLiteral("已用流量：91.0 GB（91%）")},
       QStringLiteral("流量将尽"),
       QStringLiteral("订阅「机场」流量已用 91%")},
      {"90 % exactly", {QStringLiteral("已用流量：90.0 GB（90%）")}, QString(), QString()},
      {"used and total as sizes",
       {QStringLiteral("总流量：1.0 TB"), QStringLiteral("使用量：950.0 GB")},
       QStringLiteral("流量将尽"),
       QStringLiteral("订阅「机场」流量已用 92%")},
      {"unknown total",
       {QStringLiteral("已用流量：950.0 GB"), QStringLiteral("剩余流量：12.5 GB")},
       QString(),
       QString()},
      {"both: expiry first",
       {QStringLiteral("已用流量：99.0 GB（99%）"), QStringLiteral("套餐到期：2026-12-17（剩余 1 天）")},
       QStringLiteral("即将到期"),
       QStringLiteral("订阅「机场」将于 2026-12-17 到期")},
      {"nothing", {}, QString(), QString()},
  };
  for (const Case& c : cases) {
    const UsageWarning w = usage_warning(c.lines, TODAY);
    EXPECT_EQ(warning_badge(w, TODAY), c.badge) << c.what;
    EXPECT_EQ(warning_text(w, QStringLiteral("机场")), c.toast) << c.what;
  }
}

}  // namespace
}  // namespace orvane
