#pragma once
// Warnings read from a subscription's usage lines: the plan ends within three days (or has ended),
// or more than 90 % of its traffic is used. Only the lines the program already stores are read;
// nothing is downloaded. Pure functions, any thread.
#include <QDate>
#include <QString>
#include <QStringList>
#include <optional>

#include "common/json.h"

namespace orvane {

struct UsageWarning {
  std::optional<QDate> expires;  // set when the plan ends within three days or has ended
  std::optional<int> used_pct;   // set when more than 90 % is used
  bool any() const { return expires.has_value() || used_pct.has_value(); }
};

inline constexpr int EXPIRY_WARN_DAYS = 3;
inline constexpr int TRAFFIC_WARN_PCT = 90;

// The warning of `lines` on `today`. The end date is the first year-month-day date in an expiry
// line; the used share is the percentage in a "used" line, else used over total when both lines
// give a size. A plan without a known total or end date gives no warning of that kind.
UsageWarning usage_warning(const QStringList& lines, const QDate& today);

// The usage lines of a subscription record: its `info`, else those of its stored download
// (`_raw` and `_meta`).
QStringList sub_usage_lines(const Json& sub);

// The short text of the row badge ("已到期", "即将到期", "流量将尽"), "" without a warning.
QString warning_badge(const UsageWarning& warning, const QDate& today);
// The toast of a warning for the subscription `name`; expiry first.
QString warning_text(const UsageWarning& warning, const QString& name);

}  // namespace orvane
