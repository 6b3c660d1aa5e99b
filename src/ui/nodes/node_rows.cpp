#include "ui/nodes/node_rows.h"

#include <QDir>
#include <QHash>
#include <QImage>

#include "ui/main_window.h"

namespace orvane {

const std::array<RegionKeywords, 30> REGION_KEYWORDS = {{
    {"hk", {"香港", "hong kong", "hongkong", "hk"}},
    {"mo", {"澳门", "macau", "macao"}},
    {"tw", {"台湾", "台北", "台中", "高雄", "taiwan", "taipei", "tw"}},
    {"sg", {"新加坡", "singapore", "sgp", "狮城"}},
    {"jp", {"日本", "东京", "大阪", "名古屋", "japan", "tokyo", "osaka"}},
    {"kr", {"韩国", "首尔", "韩", "korea", "seoul"}},
    {"th", {"泰国", "曼谷", "thailand", "bangkok"}},
    {"vn", {"越南", "胡志明", "河内", "vietnam", "hanoi"}},
    {"id", {"印尼", "印度尼西亚", "indonesia", "jakarta"}},
    {"in", {"印度", "孟买", "india", "mumbai"}},
    {"my", {"马来西亚", "吉隆坡", "malaysia", "kuala"}},
    {"ph", {"菲律宾", "philippines", "manila"}},
    {"tr", {"土耳其", "伊斯坦布尔", "turkey", "istanbul"}},
    {"de", {"德国", "法兰克福", "germany", "frankfurt"}},
    {"gb", {"英国", "伦敦", "britain", "london", "england"}},
    {"fr", {"法国", "巴黎", "france", "paris"}},
    {"nl", {"荷兰", "netherlands", "holland", "amsterdam"}},
    {"ru", {"俄罗斯", "莫斯科", "russia", "moscow"}},
    {"it", {"意大利", "italy", "rome", "milan"}},
    {"es", {"西班牙", "spain", "madrid"}},
    {"us", {"美国",    "美西",   "美东",   "洛杉矶", "圣何塞",        "西雅图",  "芝加哥",      "纽约",    "达拉斯",
            "旧金山",  "硅谷",   "华盛顿", "波士顿", "united states", "america", "los angeles", "seattle", "new york",
            "chicago", "dallas", " usa",   "us "}},
    {"ca", {"加拿大", "多伦多", "canada", "toronto"}},
    {"au", {"澳大利亚", "澳洲", "悉尼", "墨尔本", "australia", "sydney", "melbourne"}},
    {"br", {"巴西", "brazil"}},
    {"mx", {"墨西哥", "mexico"}},
    {"ae", {"阿联酋", "迪拜", "uae", "dubai"}},
    {"sa", {"沙特", "saudi"}},
    {"za", {"南非", "south africa"}},
    {"ar", {"阿根廷", "argentina"}},
    {"cn", {"中国", "上海", "北京", "广州", "深圳", "china", "chinese"}},
}};

QString region_code(const QString& name) {
  const QByteArray lower = name.toLower().toUtf8();
  const std::string_view hay(lower.constData(), static_cast<size_t>(lower.size()));
  for (const RegionKeywords& row : REGION_KEYWORDS)
    for (std::string_view keyword : row.keywords)
      if (hay.find(keyword) != std::string_view::npos) return QLatin1String(row.code);
  return QStringLiteral("unknown");
}

namespace {

// One process-wide cache, never cleared: (kind, region, width, height) → image. A failed load is
// stored as an empty image, so a missing file is looked for once.
struct FlagCache {
  QHash<QString, QPixmap> pixmaps;
  QHash<QString, QIcon> icons;
};

FlagCache& flag_cache() {
  static FlagCache cache;
  return cache;
}

QString cache_key(const QString& code, int width, int height) {
  return code + QLatin1Char('/') + QString::number(width) + QLatin1Char('x') + QString::number(height);
}

QPixmap load_flag(const QString& code, int width, int height) {
  const QDir dir(QDir(assets_dir()).filePath(QStringLiteral("assets/flags")));
  QImage image(dir.filePath(code + QStringLiteral(".png")));
  if (image.isNull()) image.load(dir.filePath(QStringLiteral("unknown.png")));
  if (image.isNull()) return {};
  return QPixmap::fromImage(image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

QPixmap flag_pixmap(const QString& name, int width, int height) {
  const QString code = region_code(name);
  const QString key = cache_key(code, width, height);
  auto& pixmaps = flag_cache().pixmaps;
  auto it = pixmaps.constFind(key);
  if (it == pixmaps.constEnd()) it = pixmaps.insert(key, load_flag(code, width, height));
  return *it;
}

QIcon flag_icon(const QString& name, int width, int height) {
  const QString key = cache_key(region_code(name), width, height);
  auto& icons = flag_cache().icons;
  auto it = icons.constFind(key);
  if (it == icons.constEnd()) {
    const QPixmap pixmap = flag_pixmap(name, width, height);
    it = icons.insert(key, pixmap.isNull() ? QIcon() : QIcon(pixmap));
  }
  return *it;
}

ProtoBadge proto_badge(const QString& type) {
  struct Row {
    const char* type;
    const char* label;
    unsigned bg, fg;
  };
  static const Row rows[] = {
      {"shadowsocks", "SS", 0xE8F0FF, 0x2563EB},
      {"vmess", "VMess", 0xE8F0FF, 0x2563EB},
      {"vless", "VLESS", 0xE8F0FF, 0x2563EB},
      {"trojan", "Trojan", 0xFFF1E4, 0xD9700A},
      {"hysteria2", "Hysteria2", 0xF2EAFF, 0x7C3FED},
      {"hysteria", "Hysteria", 0xF2EAFF, 0x7C3FED},
      {"tuic", "TUIC", 0xE4F7F0, 0x0B9271},
      {"wireguard", "WireGuard", 0xE7F1FF, 0x1D6FB8},
      {"anytls", "AnyTLS", 0xFDE8F0, 0xCF2E68},
      {"shadowtls", "ShadowTLS", 0xFFF1E4, 0xD9700A},
      {"socks", "SOCKS", 0xEEF1F6, 0x525C70},
      {"http", "HTTP", 0xEEF1F6, 0x525C70},
      {"ssh", "SSH", 0xEEF1F6, 0x525C70},
  };
  const QString lower = type.toLower();
  for (const Row& row : rows)
    if (lower == QLatin1String(row.type))
      return {QLatin1String(row.label), QColor::fromRgb(row.bg), QColor::fromRgb(row.fg)};
  const QString label = type.isEmpty() ? QStringLiteral("?") : type.toUpper().left(8);
  return {label, QColor::fromRgb(0xEEF1F6), QColor::fromRgb(0x525C70)};
}

std::optional<long long> latency_value(const Json& latency) {
  if (latency.is_number_integer()) return latency.get<long long>();
  if (latency.is_number_float()) {
    const double v = latency.get<double>();
    if (v != v || v > 9.0e18 || v < -9.0e18) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (latency.is_string()) {
    // Whole numbers written as text, with the blanks a hand-edited profile may carry.
    const QString text = QString::fromStdString(latency.get<std::string>()).trimmed();
    bool ok = false;
    const long long v = text.toLongLong(&ok);
    if (ok) return v;
  }
  return std::nullopt;
}

LatencyLook latency_look(std::optional<long long> value) {
  if (!value || *value == 0) return {QStringLiteral("—"), QColor::fromRgb(0xA6AEBD), false};
  if (*value < 0) return {QStringLiteral("超时"), QColor::fromRgb(0xB0B7C3), false};
  const unsigned color = *value < 300 ? 0x12B76A : *value < 800 ? 0xF79009 : 0xF04438;
  return {QString::number(*value) + QStringLiteral(" ms"), QColor::fromRgb(color), true};
}

}  // namespace orvane
