#include "nodes/sub_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <QDate>
#include <QDateTime>
#include <QString>

#include "common/text.h"
#include "nodes/base64.h"
#include "nodes/json_reader.h"
#include "nodes/subscription_text.h"
#include "nodes/text_util.h"
#include "nodes/yaml_loader.h"

namespace orvane::nodes::detail {

namespace {

// A number written as text, as a float reader takes it: blanks around it, an optional sign,
// decimal or exponent notation, inf and nan. Independent of the process locale.
std::optional<double> parse_float_text(std::string_view s) {
  s = _trim(s);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string fixed(double v, int decimals) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

// floor(used * 100 / total) for total > 0, capped at 100.
std::int64_t percent(std::int64_t used, std::int64_t total) {
  if (used >= total) return 100;
  std::int64_t pct;
  if (used >= 0 && used <= INT64_MAX / 100) {
    pct = used * 100 / total;
  } else if (used < 0 && used >= INT64_MIN / 100) {
    const std::int64_t num = used * 100;
    pct = num / total - ((num % total != 0) ? 1 : 0);
  } else {
    pct = static_cast<std::int64_t>(std::floor(static_cast<double>(used) * 100.0 / static_cast<double>(total)));
  }
  return std::min<std::int64_t>(pct, 100);
}

std::string qstr(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

const std::string* header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (_ascii_lower(k) == name) return &v;
  }
  return nullptr;
}

std::vector<std::string> userinfo_lines(std::string_view usage, const std::string* interval) {
  // Only four keys matter; a key given twice keeps its last value.
  static constexpr std::string_view kKeys[] = {"upload", "download", "total", "expire"};
  std::string_view values[4];
  std::string_view rest = usage;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string key = _lower(_trim(piece.substr(0, eq)));
      for (int k = 0; k < 4; ++k) {
        if (key == kKeys[k]) values[k] = _trim(piece.substr(eq + 1));
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  auto number = [&](std::string_view key) -> std::int64_t {
    for (int k = 0; k < 4; ++k) {
      if (key == kKeys[k]) return parse_int(_trim(values[k])).value_or(0);
    }
    return 0;
  };
  const std::int64_t upload = number("upload");
  const std::int64_t download = number("download");
  const std::int64_t total = number("total");
  const std::int64_t expire = number("expire");

  std::vector<std::string> lines;
  if (total > 0) {
    const std::int64_t used = sat_add(upload, download);
    const std::int64_t left = std::max<std::int64_t>(sat_add(total, used == INT64_MIN ? INT64_MAX : -used), 0);
    lines.push_back("套餐总量：" + _fmt_bytes(static_cast<double>(total)));
    lines.push_back("已用流量：" + _fmt_bytes(static_cast<double>(used)) + "（" + std::to_string(percent(used, total)) +
                    "%）");
    lines.push_back("剩余流量：" + _fmt_bytes(static_cast<double>(left)));
  }
  if (expire > 0) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(expire);
    const QDate date = when.isValid() ? when.date() : QDate();
    if (date.isValid() && date.year() >= 1 && date.year() <= 9999) {
      const qint64 days = std::max<qint64>(QDate::currentDate().daysTo(date), 0);
      lines.push_back("套餐到期：" + qstr(date.toString(QStringLiteral("yyyy-MM-dd"))) + "（剩余 " +
                      std::to_string(days) + " 天）");
    }
  }
  if (interval != nullptr) {
    const std::optional<double> h = parse_float_text(*interval);
    if (h && std::isfinite(*h) && std::fabs(*h) < 9.0e18) {
      lines.push_back("自动更新间隔：每 " + std::to_string(static_cast<std::int64_t>(std::floor(*h))) + " 小时");
    }
  }
  return lines;
}

// Body lines in order of first appearance, each text once (a set keeps thousands of info
// names linear).
struct BodyLines {
  std::vector<std::string> lines;
  std::unordered_set<std::string> seen;

  void add(std::string_view name) {
    const std::string_view t = _trim(name);
    if (t.empty()) return;
    if (seen.emplace(t).second) lines.emplace_back(t);
  }
};

void document_names(std::string_view t, BodyLines& body) {
  std::optional<Node> doc;
  const char* list_key = nullptr;
  if (t.front() == '{' || t.front() == '[') {
    static const JsonPick pick{"outbounds", {"outbounds"}};
    doc = _read_json(t, /*comments=*/true, &pick);
    list_key = "outbounds";
  } else if (_contains(t, "proxies:")) {
    doc = _load_yaml(t, "proxies");
    list_key = "proxies";
  }
  if (!doc) return;
  const Node* entries = _get(*doc, list_key);
  if (entries == nullptr || !entries->is_array()) return;
  for (const Node& e : *entries) {
    if (!e.is_object()) continue;
    std::string name = _text_at(e, "name");
    if (name.empty()) name = _text_at(e, "tag");
    if (_is_info_node(name)) body.add(name);
  }
}

}  // namespace

std::string _fmt_bytes(double n) {
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  if (!std::isfinite(n)) return "0 B";
  if (n < 1024) {
    double whole = std::trunc(n);
    if (whole == 0) whole = 0;  // no "-0"
    return fixed(whole, 0) + " B";
  }
  for (const char* unit : kUnits) {
    n /= 1024;
    if (n < 1024 || std::string_view(unit) == "TB") return fixed(n, 1) + " " + unit;
  }
  return "0 B";  // not reached
}

std::string _fmt_bytes(std::string_view text) {
  const std::optional<double> v = parse_float_text(text);
  return v ? _fmt_bytes(*v) : std::string("0 B");
}

InfoKind _classify_info(std::string_view line) noexcept {
  auto has = [&](std::string_view k) { return _contains(line, k); };
  if (has("重置")) return InfoKind::reset;
  if (has("到期") || has("过期") || has("有效期")) return InfoKind::expire;
  if (has("更新") || has("刷新")) return InfoKind::interval;
  if (has("总量") || has("总流量")) return InfoKind::total;
  if (has("已用") || has("使用量")) return InfoKind::used;
  if (has("剩余")) {
    if (has("流量")) return InfoKind::left;
    try {
      const std::string lower = _ascii_lower(line);
      if (_contains(lower, "gb") || _contains(lower, "mb") || _contains(lower, "tb")) return InfoKind::left;
    } catch (...) {
    }
  }
  return InfoKind::other;
}

int _info_rank(InfoKind kind) noexcept {
  switch (kind) {
    case InfoKind::total:
      return 0;
    case InfoKind::used:
      return 1;
    case InfoKind::left:
      return 2;
    case InfoKind::reset:
      return 3;
    case InfoKind::expire:
      return 4;
    case InfoKind::interval:
      return 5;
    case InfoKind::other:
      return 9;
  }
  return 9;
}

std::vector<std::string> _parse_userinfo(const Headers& headers) noexcept {
  try {
    const std::string* usage = header(headers, "subscription-userinfo");
    if (usage == nullptr || usage->empty()) usage = header(headers, "profile-userinfo");
    if (usage == nullptr) return {};
    std::string clean_usage = _utf8_clean(*usage, true);
    const std::string* interval = header(headers, "profile-update-interval");
    return userinfo_lines(clean_usage, interval);
  } catch (...) {
    return {};
  }
}

std::vector<std::string> _parse_userinfo(std::string_view usage_value) noexcept {
  try {
    return userinfo_lines(_utf8_clean(usage_value, true), nullptr);
  } catch (...) {
    return {};
  }
}

}  // namespace orvane::nodes::detail

namespace orvane {

using namespace nodes::detail;

SubInfo extract_sub_info(std::string_view text, const Headers& headers) noexcept {
  try {
    if (text.size() > MAX_SUBSCRIPTION_BYTES) text = {};
    std::string clean;
    text = _utf8_view(text, clean);
    const std::string_view t = _trim(text);
    BodyLines body;
    if (!t.empty()) {
      document_names(t, body);

      // Remarks of link lines ("scheme://…#remark"), in the decoded body when the text is base64.
      // Only a line that is a link has one: a comment of a YAML or JSON document ("# …", often a
      // provider's commented template) or a "#" inside one of its values is no remark.
      const std::string decoded = _utf8_clean(_b64decode(t), false);
      const std::string_view lines = _contains(decoded, "://") ? std::string_view(decoded) : t;
      for (std::string_view line : _split_lines(lines)) {
        line = _trim(line);
        const std::size_t hash = line.find('#');
        if (hash == std::string_view::npos || _link_scheme(line.substr(0, hash)).empty()) continue;
        const std::string remark = _percent_decode(line.substr(hash + 1));
        if (_is_info_node(remark)) body.add(remark);
      }
    }
    const std::vector<std::string> head = _parse_userinfo(headers);

    std::vector<std::pair<int, std::string>> taken;
    std::unordered_set<std::string> taken_texts;
    bool seen_kind[7] = {};
    auto take = [&](const std::string& raw) {
      const std::string_view line = _trim(raw);
      if (line.empty() || taken_texts.count(std::string(line)) > 0) return;
      const InfoKind kind = _classify_info(line);
      if (kind != InfoKind::other) {
        if (seen_kind[static_cast<int>(kind)]) return;
        seen_kind[static_cast<int>(kind)] = true;
      }
      taken_texts.emplace(line);
      taken.emplace_back(_info_rank(kind), std::string(line));
    };
    for (const std::string& l : body.lines) take(l);
    for (const std::string& l : head) take(l);
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SubInfo out;
    out.reserve(taken.size());
    for (auto& [rank, s] : taken) out.push_back(std::move(s));
    return out;
  } catch (...) {
    return {};
  }
}

}  // namespace orvane
