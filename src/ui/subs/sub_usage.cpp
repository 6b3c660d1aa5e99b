#include "ui/subs/sub_usage.h"

#include <QRegularExpression>

#include "nodes/sub_info.h"

namespace orvane {

namespace {

using nodes::detail::_classify_info;

InfoKind kind_of(const QString& line) { return _classify_info(line.toStdString()); }

// A size such as "12.5 GB" in `line`, in bytes; nothing when the line has none.
std::optional<double> size_in(const QString& line) {
  static const QRegularExpression size(QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*(TB|GB|MB|KB|B)\\b"),
                                       QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = size.match(line);
  if (!m.hasMatch()) return std::nullopt;
  double value = m.captured(1).toDouble();
  const QString unit = m.captured(2).toUpper();
  for (const char* u : {"KB", "MB", "GB", "TB"}) {
    value *= 1024;
    if (unit == QLatin1String(u)) return value;
  }
  return m.captured(1).toDouble();
}

}  // namespace

UsageWarning usage_warning(const QStringList& lines, const QDate& today) {
  static const QRegularExpression date(QStringLiteral("(\\d{4})[-/.年](\\d{1,2})[-/.月](\\d{1,2})"));
  static const QRegularExpression pct(QStringLiteral("(\\d+(?:\\.\\d+)?)\\s*%"));
  UsageWarning out;
  std::optional<double> total, used;
  std::optional<double> share;
  bool have_date = false;
  for (const QString& line : lines) {
    switch (kind_of(line)) {
      case InfoKind::expire:
        if (!have_date) {
          const QRegularExpressionMatch m = date.match(line);
          const QDate end =
              m.hasMatch() ? QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()) : QDate();
          if (end.isValid()) {
            have_date = true;
            if (today.daysTo(end) <= EXPIRY_WARN_DAYS) out.expires = end;
          }
        }
        break;
      case InfoKind::used:
        if (const QRegularExpressionMatch m = pct.match(line); m.hasMatch() && !share) share = m.captured(1).toDouble();
        if (!used) used = size_in(line);
        break;
      case InfoKind::total:
        if (!total) total = size_in(line);
        break;
      default:
        break;
    }
  }
  if (!share && total && used && *total > 0) share = *used * 100.0 / *total;
  if (share && *share > TRAFFIC_WARN_PCT) out.used_pct = static_cast<int>(std::min(*share, 100.0));
  return out;
}

QStringList sub_usage_lines(const Json& sub) {
  QStringList lines;
  if (!sub.is_object()) return lines;
  if (const auto info = sub.find("info"); info != sub.end() && info->is_array())
    for (const Json& line : *info)
      if (line.is_string()) lines << QString::fromStdString(line.get<std::string>());
  if (!lines.isEmpty()) return lines;
  const auto raw = sub.find("_raw");
  if (raw == sub.end() || !raw->is_string() || raw->get_ref<const std::string&>().empty()) return lines;
  Headers headers;
  if (const auto meta = sub.find("_meta"); meta != sub.end() && meta->is_object())
    for (const auto& [name, value] : meta->items())
      if (value.is_string()) headers.emplace_back(name, value.get<std::string>());
  for (const std::string& line : extract_sub_info(raw->get_ref<const std::string&>(), headers))
    lines << QString::fromStdString(line);
  return lines;
}

QString warning_badge(const UsageWarning& warning, const QDate& today) {
  if (warning.expires) return *warning.expires < today ? QStringLiteral("已到期") : QStringLiteral("即将到期");
  if (warning.used_pct) return QStringLiteral("流量将尽");
  return {};
}

QString warning_text(const UsageWarning& warning, const QString& name) {
  if (warning.expires)
    return QStringLiteral("订阅「%1」将于 %2 到期").arg(name, warning.expires->toString(QStringLiteral("yyyy-MM-dd")));
  if (warning.used_pct) return QStringLiteral("订阅「%1」流量已用 %2%").arg(name).arg(*warning.used_pct);
  return {};
}

}  // namespace orvane
