// What a node row shows beside its texts: region of a name, flag images and their cache, the
// protocol badge and the latency look.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include "ui/main_window.h"
#include "ui/nodes/node_rows.h"
#include "ui/nodes/node_table.h"

namespace orvane {
namespace {

TEST(NodeRows, RegionOfAName) {
  const struct {
    const char* name;
    const char* code;
  } cases[] = {
      {"香港 IPLC 01", "hk"}, {"印度尼西亚 雅加达", "id"},  // also contains 印度: the earlier row wins
      {"孟买 02", "in"},      {"MACAU Premium", "mo"},     {"US 1", "us"},  // "us " with its trailing blank
      {"USA", "unknown"},     {"Node Dallas-3", "us"},     {"Tokyo ⚡ 5", "jp"},
      {"🇬🇧 London", "gb"},    {"plain node", "unknown"},   {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_code(QString::fromUtf8(c.name)), QLatin1String(c.code)) << c.name;
}

QImage flag_file(const char* code, int w, int h) {
  const QString path = QDir(assets_dir()).filePath(QStringLiteral("assets/flags/%1.png").arg(QLatin1String(code)));
  return QImage(path)
      .scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_ARGB32);
}

TEST(NodeRows, FlagsComeFromTheirFilesScaledAndCached) {
  for (const auto& row : REGION_KEYWORDS)
    ASSERT_FALSE(flag_file(row.code, 26, 18).isNull()) << "missing flag " << row.code;
  const QPixmap hk = flag_pixmap(QStringLiteral("香港 01"));
  EXPECT_EQ(hk.size(), QSize(26, 18));
  EXPECT_EQ(hk.toImage().convertToFormat(QImage::Format_ARGB32), flag_file("hk", 26, 18));
  // No region word: the unknown flag; the size is exact whatever the artwork's aspect.
  const QPixmap other = flag_pixmap(QStringLiteral("plain node"), 40, 10);
  EXPECT_EQ(other.toImage().convertToFormat(QImage::Format_ARGB32), flag_file("unknown", 40, 10));
  // Served from the cache: the same pixmap, for every name of the region.
  EXPECT_EQ(flag_pixmap(QStringLiteral("Hong Kong 09")).cacheKey(), hk.cacheKey());
  EXPECT_FALSE(flag_icon(QStringLiteral("香港 01")).isNull());
}

TEST(NodeRows, ProtocolBadges) {
  const struct {
    const char* type;
    const char* label;
    unsigned bg, fg;
  } cases[] = {
      {"shadowsocks", "SS", 0xE8F0FF, 0x2563EB},
      {"VMess", "VMess", 0xE8F0FF, 0x2563EB},
      {"hysteria2", "Hysteria2", 0xF2EAFF, 0x7C3FED},
      {"trojan", "Trojan", 0xFFF1E4, 0xD9700A},
      {"anytls", "AnyTLS", 0xFDE8F0, 0xCF2E68},
      {"ssh", "SSH", 0xEEF1F6, 0x525C70},
      {"naive", "NAIVE", 0xEEF1F6, 0x525C70},
      {"mieru-over-quic", "MIERU-OV", 0xEEF1F6, 0x525C70},
      {"", "?", 0xEEF1F6, 0x525C70},
  };
  for (const auto& c : cases) {
    const ProtoBadge b = proto_badge(QLatin1String(c.type));
    EXPECT_EQ(b.label, QLatin1String(c.label)) << c.type;
    EXPECT_EQ(b.background, QColor::fromRgb(c.bg)) << c.type;
    EXPECT_EQ(b.text, QColor::fromRgb(c.fg)) << c.type;
  }
}

TEST(NodeRows, LatencyLook) {
  const QColor green(0x12B76A), orange(0xF79009), red(0xF04438), grey(0xA6AEBD), timeout(0xB0B7C3);
  const struct {
    Json latency;
    const char* label;
    QColor color;
    bool bold;
  } cases[] = {
      {299, "299 ms", green, true},     {300, "300 ms", orange, true}, {799, "799 ms", orange, true},
      {800, "800 ms", red, true},       {0, "—", grey, false},         {nullptr, "—", grey, false},
      {"", "—", grey, false},           {"abc", "—", grey, false},     {-1, "超时", timeout, false},
      {" 120 ", "120 ms", green, true}, {12.9, "12 ms", green, true},
  };
  for (const auto& c : cases) {
    const LatencyLook look = latency_look(latency_value(c.latency));
    EXPECT_EQ(look.label, QString::fromUtf8(c.label)) << c.latency.dump();
    EXPECT_EQ(look.color, c.color) << c.latency.dump();
    EXPECT_EQ(look.bold, c.bold) << c.latency.dump();
  }
}

TEST(NodeRows, LatencyGroupIsCentredOnTheCell) {
  // A 92 px cell at x 500: the dot and a 40 px label are 53 px wide together, centred.
  const auto [dot, label] = NodeRowDelegate::latency_layout(QRect(500, 100, 92, 48), 40);
  EXPECT_EQ(dot, QRect(519, 121, 6, 6));
  EXPECT_EQ(label, QRect(531, 100, 46, 48));
}

}  // namespace
}  // namespace orvane
