// The theme's style sheet, the self-painted widgets and the toast, offscreen.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>

#include "support/qtest_compat.h"
#include "ui/format.h"
#include "ui/theme.h"
#include "ui/widgets/switch_button.h"
#include "ui/widgets/toast.h"
#include "ui/widgets/traffic_chart.h"
#include "ui_test_util.h"

namespace orvane {
namespace {

TEST(Theme, SheetCarriesEachPaletteAndTheImagePaths) {
  struct Case {
    const theme::Palette* pal;
    QString check;
    QString want_check;  // "" = no image at all
    QString want_down;
  };
  const Case cases[] = {
      {&theme::LIGHT, QStringLiteral("C:\\程序\\assets\\check.png"), QStringLiteral("C:/程序/assets/check.png"),
       QStringLiteral("C:/程序/assets/down.png")},
      {&theme::DARK, QStringLiteral("/opt/o/assets/check.png"), QStringLiteral("/opt/o/assets/check.png"),
       QStringLiteral("/opt/o/assets/down.png")},
      {&theme::DARK, QString(), QString(), QString()},
  };
  for (const Case& c : cases) {
    const QString s = theme::qss(*c.pal, c.check);
    // Every role is filled in; none is left as a placeholder.
    EXPECT_FALSE(s.contains(QLatin1Char('@'))) << s.toStdString();
    for (const QColor& role : {c.pal->card, c.pal->card2, c.pal->card3, c.pal->accent, c.pal->accent_soft,
                               c.pal->border_hi, c.pal->text_soft, c.pal->muted, c.pal->bad, c.pal->good})
      EXPECT_TRUE(s.contains(theme::hex(role))) << theme::hex(role).toStdString();
    if (c.want_check.isEmpty()) {
      EXPECT_FALSE(s.contains(QStringLiteral("url(")));
    } else {
      EXPECT_TRUE(s.contains(QStringLiteral("url(\"") + c.want_check + QStringLiteral("\")")));
      EXPECT_TRUE(s.contains(QStringLiteral("url(\"") + c.want_down + QStringLiteral("\")")));
      EXPECT_FALSE(s.contains(QLatin1Char('\\')));
    }
  }
  // "@card2" must become card2's colour, not card's colour followed by "2".
  EXPECT_FALSE(theme::qss(theme::LIGHT).contains(QStringLiteral("#ffffff2")));
  EXPECT_EQ(&theme::palette_named(QStringLiteral("dark")), &theme::DARK);
  EXPECT_EQ(&theme::palette_named(QStringLiteral("nonsense")), &theme::LIGHT);
}

TEST(Theme, ChineseTextFindsAFont) {
  QFont f(QStringLiteral("Microsoft YaHei UI"));
  f.setPixelSize(13);
  QLabel label(QStringLiteral("仪表盘"));
  label.setFont(f);
  // The fallback resolves to an installed font that has CJK glyphs.
  const QString family = QFontInfo(f).family();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  const auto systems = QFontDatabase::writingSystems(family);
#else
  const auto systems = QFontDatabase().writingSystems(family);
#endif
  EXPECT_TRUE(systems.contains(QFontDatabase::SimplifiedChinese)) << family.toStdString();
}

TEST(Format, SpeedsAndBytes) {
  struct Case {
    double in;
    const char* speed;
    const char* bytes;
  };
  const Case cases[] = {{0, "0.0 B/s", "0.0 B"},         {1023, "1023.0 B/s", "1023.0 B"},
                        {1024, "1.0 KB/s", "1.0 KB"},    {1.5 * 1024, "1.5 KB/s", "1.5 KB"},
                        {1048576, "1.0 MB/s", "1.0 MB"}, {1024.0 * 1024 * 1024 * 1024 * 2048, "2048.0 TB/s", "2.0 PB"},
                        {-5, "0.0 B/s", "0.0 B"}};
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_speed(c.in).toStdString(), c.speed);
    EXPECT_EQ(fmt_bytes(c.in).toStdString(), c.bytes);
  }
}

TEST(SwitchButton, ReportsTheWishAndMovesOnlyWhenTheOwnerSaysSo) {
  SwitchButton sw;
  sw.show();
  std::vector<bool> asked;
  sw.clicked = [&](bool on) { asked.push_back(on); };
  QTest::mouseClick(&sw, Qt::LeftButton);
  QTest::mouseClick(&sw, Qt::RightButton);  // only the left button counts
  ASSERT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(sw.is_on());
  EXPECT_EQ(sw.prog(), 0.0);

  sw.set_on(true);
  EXPECT_TRUE(sw.is_on());
  ASSERT_TRUE(test::wait_for([&] { return sw.prog() == 1.0; }, 3000));
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_EQ(asked.back(), false);

  sw.set_on(false, false);  // a failed start or a dead core: the knob snaps back at once
  EXPECT_EQ(sw.prog(), 0.0);
  sw.setEnabled(false);  // while the core starts or stops
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(sw.size(), QSize(132, 60));
}

TEST(TrafficChart, ScaleFollowsThePeakUntilItScrollsOut) {
  TrafficChart chart;
  chart.resize(600, 200);
  EXPECT_EQ(chart.vmax(), 50.0);  // all zero: grid and two flat lines at the base
  chart.push(5000.0 * 1024, 0);
  EXPECT_DOUBLE_EQ(chart.vmax(), 5000.0 * 1.15);
  for (int i = 0; i < 59; ++i) chart.push(10 * 1024, 20 * 1024);
  EXPECT_DOUBLE_EQ(chart.vmax(), 5000.0 * 1.15);  // still in the last minute
  chart.push(10 * 1024, 20 * 1024);
  EXPECT_EQ(chart.vmax(), 50.0);
  EXPECT_EQ(chart.dl().size(), 60u);
  EXPECT_DOUBLE_EQ(chart.ul().back(), 20.0);
  test::save_shot(&chart, "traffic_chart");
}

TEST(Toast, SecondMessageReplacesTheFirstAndKeepsItsFullTime) {
  QWidget parent;
  parent.resize(800, 600);
  parent.show();
  Toast toast(&parent);
  EXPECT_FALSE(toast.isVisible());
  // A display time long enough that a busy machine still sees the message at full opacity.
  toast.show_msg(QStringLiteral("第一条"), 3000);
  EXPECT_TRUE(toast.isVisible());
  EXPECT_EQ(toast.y(), 18);
  EXPECT_EQ(toast.x(), (800 - toast.width()) / 2);
  ASSERT_TRUE(test::wait_for([&] { return toast.opacity() == 1.0; }, 5000));
  // Let the first message start fading out, then show the second.
  ASSERT_TRUE(test::wait_for([&] { return toast.opacity() < 1.0; }, 5000));
  QElapsedTimer shown;
  shown.start();
  toast.show_msg(QStringLiteral("第二条 <b>不是粗体</b>"), 600);
  EXPECT_EQ(toast.text(), QStringLiteral("第二条 <b>不是粗体</b>"));
  EXPECT_EQ(toast.textFormat(), Qt::PlainText);
  ASSERT_TRUE(test::wait_for([&] { return !toast.isVisible(); }, 5000));
  // Hidden only after its own display time and fade, not by the first one's fade-out.
  EXPECT_GE(shown.elapsed(), 600);
}

}  // namespace
}  // namespace orvane
