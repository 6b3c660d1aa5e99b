// The region flags of the node list: one simplified flag per region code, drawn from shapes at a
// 3:2-ish size the list scales down. Recognisable at 26 × 18, not heraldically exact.
#include "flags.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QtMath>
#include <functional>
#include <map>

namespace ui_art {

namespace {

using Paint = std::function<void(QPainter&, qreal w, qreal h)>;

// Splits 0xRRGGBB into an opaque colour: 0xDE2910 gives 222, 41, 16.
QColor rgb(unsigned v) { return QColor((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

// fillRect takes its colour as an argument, so the painter's pen and brush stay as they were,
// unlike with star and disc.
void fill(QPainter& p, const QRectF& r, unsigned color) { p.fillRect(r, rgb(color)); }

// Equal horizontal bands, top to bottom.
void hbands(QPainter& p, qreal w, qreal h, std::initializer_list<unsigned> colors) {
  // Repeating a colour in the list makes its band wider: four entries with the middle two alike
  // give a quarter, a half and a quarter.
  const qreal band = h / static_cast<qreal>(colors.size());
  qreal y = 0;
  for (unsigned c : colors) {
    // The extra half pixel runs under the next band, so no gap shows where a border falls between
    // pixels. The next band then paints over it.
    fill(p, QRectF(0, y, w, band + 0.5), c);
    y += band;
  }
}

// Equal vertical bands, left to right.
void vbands(QPainter& p, qreal w, qreal h, std::initializer_list<unsigned> colors) {
  // Works as hbands does, but across the width.
  const qreal band = w / static_cast<qreal>(colors.size());
  qreal x = 0;
  for (unsigned c : colors) {
    fill(p, QRectF(x, 0, band + 0.5, h), c);
    x += band;
  }
}

// Ten points, 36 degrees apart, alternate between the radius and 0.4 of it. The first is a tip at
// turn_deg; as y grows downwards, -90 points it up and 0 points it right.
QPolygonF star_shape(QPointF c, qreal r, qreal turn_deg = -90) {
  QPolygonF poly;
  for (int i = 0; i < 10; ++i) {
    const qreal radius = i % 2 == 0 ? r : r * 0.4;
    const qreal a = qDegreesToRadians(turn_deg + i * 36.0);
    poly << QPointF(c.x() + radius * qCos(a), c.y() + radius * qSin(a));
  }
  return poly;
}

// Leaves the painter without a pen and with its own brush. A painter function that draws outlines
// afterwards has to set both again.
void star(QPainter& p, QPointF c, qreal r, unsigned color, qreal turn_deg = -90) {
  p.setPen(Qt::NoPen);
  p.setBrush(rgb(color));
  p.drawPolygon(star_shape(c, r, turn_deg));
}

// Changes the pen and brush in the same way as star.
void disc(QPainter& p, QPointF c, qreal r, unsigned color) {
  p.setPen(Qt::NoPen);
  p.setBrush(rgb(color));
  p.drawEllipse(c, r, r);
}

// A crescent opening to the right: a disc with a background disc cut out of it.
void crescent(QPainter& p, QPointF c, qreal r, unsigned color, unsigned background) {
  // With r = 10 the second disc spans -5.2 to 10.8 around the centre, past the right edge, so the
  // shape is open there and 4.8 thick on the left. Nothing is really cut away: `background` must
  // equal the colour already underneath.
  disc(p, c, r, color);
  disc(p, QPointF(c.x() + r * 0.28, c.y()), r * 0.8, background);
}

// Draws into any box, so it serves both as a full flag and as a canton. save and restore give the
// caller back its pen and clip.
void union_jack(QPainter& p, const QRectF& box) {
  p.save();
  // Thick diagonals have square ends that would stick out past the corners of the box.
  p.setClipRect(box);
  p.fillRect(box, rgb(0x012169));
  // All widths follow from a fifth of the height. At 18 high t is 3.6: white diagonals 3.6, red
  // ones 1.44, the white cross 5.76 and the red cross 3.24.
  const qreal t = box.height() / 5;
  QPen white(rgb(0xffffff), t);
  p.setPen(white);
  p.drawLine(box.topLeft(), box.bottomRight());
  p.drawLine(box.bottomLeft(), box.topRight());
  QPen red(rgb(0xC8102E), t / 2.5);
  p.setPen(red);
  p.drawLine(box.topLeft(), box.bottomRight());
  p.drawLine(box.bottomLeft(), box.topRight());
  // The upright cross comes after both diagonals, since it has to cover them where they meet.
  p.fillRect(QRectF(box.center().x() - t * 0.8, box.top(), t * 1.6, box.height()), rgb(0xffffff));
  p.fillRect(QRectF(box.left(), box.center().y() - t * 0.8, box.width(), t * 1.6), rgb(0xffffff));
  p.fillRect(QRectF(box.center().x() - t * 0.45, box.top(), t * 0.9, box.height()), rgb(0xC8102E));
  p.fillRect(QRectF(box.left(), box.center().y() - t * 0.45, box.width(), t * 0.9), rgb(0xC8102E));
  p.restore();
}

// Built on the first call and kept, ordered by code. Each entry paints the area from 0,0 to w,h.
// Sizes of round shapes are fractions of h alone, so they stay round at any aspect ratio.
const std::map<QString, Paint>& painters() {
  static const std::map<QString, Paint> table = {
      {QStringLiteral("hk"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xDE2910);
         // Five petals around the centre.
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::white);
         const QPointF c(w / 2, h / 2);
         for (int i = 0; i < 5; ++i) {
           // Each petal starts from the unrotated state; without the restore the turns and shifts
           // would add up.
           p.save();
           p.translate(c);
           p.rotate(i * 72.0);
           // The ellipse is centred 0.17 h above the origin with the same vertical radius, so its
           // lower end touches the flag's centre and its tip reaches 0.34 h.
           p.drawEllipse(QPointF(0, -h * 0.17), h * 0.09, h * 0.17);
           p.restore();
         }
         // Covers the point where the petals meet.
         disc(p, c, h * 0.04, 0xDE2910);
       }},
      {QStringLiteral("mo"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0x00785E);
         const QPointF c(w / 2, h * 0.56);
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::white);
         p.drawEllipse(QPointF(c.x(), c.y() - h * 0.06), h * 0.07, h * 0.16);
         p.drawEllipse(QPointF(c.x() - h * 0.12, c.y() - h * 0.02), h * 0.06, h * 0.12);
         p.drawEllipse(QPointF(c.x() + h * 0.12, c.y() - h * 0.02), h * 0.06, h * 0.12);
         p.drawRect(QRectF(c.x() - h * 0.2, c.y() + h * 0.12, h * 0.4, h * 0.04));
         // Angles run from -150 to -30 in steps of 30, an arc above the flower. Star 2 is at -90,
         // the top, and is the larger one.
         for (int i = 0; i < 5; ++i) {
           const qreal a = qDegreesToRadians(-150.0 + i * 30.0);
           star(p, QPointF(c.x() + h * 0.33 * qCos(a), c.y() - h * 0.02 + h * 0.33 * qSin(a)),
                i == 2 ? h * 0.07 : h * 0.045, 0xFFD100);
         }
       }},
      {QStringLiteral("tw"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xFE0000);
         fill(p, QRectF(0, 0, w / 2, h / 2), 0x000095);
         // The centre of the canton, which is half as wide and half as high as the flag.
         const QPointF c(w / 4, h / 4);
         star(p, c, h * 0.19, 0xffffff);
         disc(p, c, h * 0.085, 0xffffff);
       }},
      {QStringLiteral("sg"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0xEF3340, 0xffffff});
         // The bite is painted in the red of the upper band, where the whole crescent lies.
         crescent(p, QPointF(w * 0.2, h * 0.25), h * 0.16, 0xffffff, 0xEF3340);
         // Five stars on a ring, 72 degrees apart, the first at the top.
         for (int i = 0; i < 5; ++i) {
           const qreal a = qDegreesToRadians(-90.0 + i * 72.0);
           star(p, QPointF(w * 0.3 + h * 0.08 * qCos(a), h * 0.25 + h * 0.08 * qSin(a)), h * 0.03, 0xffffff);
         }
       }},
      {QStringLiteral("jp"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xffffff);
         disc(p, QPointF(w / 2, h / 2), h * 0.3, 0xBC002D);
       }},
      {QStringLiteral("kr"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xffffff);
         const QPointF c(w / 2, h / 2);
         const qreal r = h * 0.25;
         p.setPen(Qt::NoPen);
         p.setBrush(rgb(0xCD2E3A));
         // Qt counts pie angles in sixteenths of a degree, counter-clockwise from three o'clock,
         // so 0 to 180 is the upper half.
         p.drawPie(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 0, 180 * 16);
         p.setBrush(rgb(0x0047A0));
         p.drawPie(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 180 * 16, 180 * 16);
         // Two half-size discs on the dividing line turn the straight border into an S: red dips
         // down on the left, blue rises on the right. They must follow both halves.
         disc(p, QPointF(c.x() - r / 2, c.y()), r / 2, 0xCD2E3A);
         disc(p, QPointF(c.x() + r / 2, c.y()), r / 2, 0x0047A0);
         // The four trigrams, as short bars at the corners.
         QPen bar(Qt::black, h * 0.035);
         p.setPen(bar);
         const qreal dx = w * 0.3, dy = h * 0.3, len = h * 0.1;
         for (int sx : {-1, 1})
           for (int sy : {-1, 1}) {
             p.save();
             p.translate(c.x() + sx * dx, c.y() + sy * dy);
             // Corners on the same diagonal share a tilt: the product is positive at top left and
             // bottom right, negative at the other two.
             p.rotate(sx * sy > 0 ? -56 : 56);
             // Three parallel bars, 0.05 h apart and 0.2 h long, centred on the translated origin.
             for (int k = -1; k <= 1; ++k) p.drawLine(QPointF(-len, k * h * 0.05), QPointF(len, k * h * 0.05));
             p.restore();
           }
       }},
      {QStringLiteral("th"),
       [](QPainter& p, qreal w, qreal h) {
         // The middle colour appears twice for a double band: at 18 high the stripes are 3, 3, 6,
         // 3 and 3.
         hbands(p, w, h, {0xA51931, 0xF4F5F8, 0x2D2A4A, 0x2D2A4A, 0xF4F5F8, 0xA51931});
       }},
      {QStringLiteral("vn"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xDA251D);
         // An upright star reaches 0.32 h up but only about 0.26 h down, so its centre is lowered
         // by half the difference, 0.03 h, to look centred.
         star(p, QPointF(w / 2, h / 2 + h * 0.03), h * 0.32, 0xFFFF00);
       }},
      {QStringLiteral("id"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0xCE1126, 0xffffff});
       }},
      {QStringLiteral("in"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0xFF9933, 0xffffff, 0x138808});
         p.setPen(QPen(rgb(0x000080), h * 0.03));
         // Without this the ring would be filled with whatever brush is set.
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(w / 2, h / 2), h * 0.12, h * 0.12);
         disc(p, QPointF(w / 2, h / 2), h * 0.03, 0x000080);
       }},
      {QStringLiteral("my"),
       [](QPainter& p, qreal w, qreal h) {
         for (int i = 0; i < 14; ++i) fill(p, QRectF(0, i * h / 14, w, h / 14 + 0.5), i % 2 == 0 ? 0xCC0001 : 0xffffff);
         // Eight of the fourteen stripes high, so the lower edge falls on a stripe border.
         fill(p, QRectF(0, 0, w / 2, h * 8 / 14), 0x010066);
         // The height 0.285 h is about 4/14, the middle of the canton, and the bite takes the
         // canton's blue.
         crescent(p, QPointF(w * 0.2, h * 0.285), h * 0.19, 0xFFCC00, 0x010066);
         star(p, QPointF(w * 0.33, h * 0.285), h * 0.1, 0xFFCC00);
       }},
      {QStringLiteral("ph"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0x0038A8, 0xCE1126});
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::white);
         // 0.866 h is the height of an equilateral triangle with side h, whose base is the left
         // edge.
         p.drawPolygon(QPolygonF({QPointF(0, 0), QPointF(h * 0.866, h / 2), QPointF(0, h)}));
         disc(p, QPointF(h * 0.3, h / 2), h * 0.1, 0xFCD116);
         for (QPointF s : {QPointF(h * 0.08, h * 0.14), QPointF(h * 0.08, h * 0.86), QPointF(h * 0.7, h / 2)})
           star(p, s, h * 0.05, 0xFCD116);
       }},
      {QStringLiteral("tr"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xE30A17);
         crescent(p, QPointF(w * 0.4, h / 2), h * 0.27, 0xffffff, 0xE30A17);
         // A turn of 0 points one tip to the right instead of up.
         star(p, QPointF(w * 0.56, h / 2), h * 0.11, 0xffffff, 0);
       }},
      {QStringLiteral("de"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0x000000, 0xDD0000, 0xFFCE00});
       }},
      {QStringLiteral("gb"), [](QPainter& p, qreal w, qreal h) { union_jack(p, QRectF(0, 0, w, h)); }},
      {QStringLiteral("fr"),
       [](QPainter& p, qreal w, qreal h) {
         vbands(p, w, h, {0x0055A4, 0xffffff, 0xEF4135});
       }},
      {QStringLiteral("nl"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0xAE1C28, 0xffffff, 0x21468B});
       }},
      {QStringLiteral("ru"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0xffffff, 0x0039A6, 0xD52B1E});
       }},
      {QStringLiteral("it"),
       [](QPainter& p, qreal w, qreal h) {
         vbands(p, w, h, {0x009246, 0xffffff, 0xCE2B37});
       }},
      {QStringLiteral("es"),
       [](QPainter& p, qreal w, qreal h) {
         // Yellow is listed twice, which makes it half the height.
         hbands(p, w, h, {0xAA151B, 0xF1BF00, 0xF1BF00, 0xAA151B});
       }},
      {QStringLiteral("us"),
       [](QPainter& p, qreal w, qreal h) {
         // Thirteen stripes, red on even numbers, so both the top and the bottom one are red.
         for (int i = 0; i < 13; ++i) fill(p, QRectF(0, i * h / 13, w, h / 13 + 0.5), i % 2 == 0 ? 0xB22234 : 0xffffff);
         // Ends on the border below the seventh stripe.
         const QRectF canton(0, 0, w * 0.42, h * 7 / 13);
         fill(p, canton, 0x3C3B6E);
         // Twenty dots stand in for the stars. Adding 0.5 puts each in the middle of its cell: the
         // first of five columns is at a tenth of the canton's width.
         for (int row = 0; row < 4; ++row)
           for (int col = 0; col < 5; ++col)
             disc(p, QPointF(canton.width() * (col + 0.5) / 5, canton.height() * (row + 0.5) / 4), h * 0.022, 0xffffff);
       }},
      {QStringLiteral("ca"),
       [](QPainter& p, qreal w, qreal h) {
         // White is listed twice, giving a quarter, a half and a quarter.
         vbands(p, w, h, {0xD80621, 0xffffff, 0xffffff, 0xD80621});
         // A maple leaf, simplified to an eleven-point star on a short stem.
         const QPointF c(w / 2, h * 0.47);
         QPolygonF leaf;
         // 22 corners alternate between 0.3 h and 0.15 h, which makes eleven tips, the first
         // pointing up.
         for (int i = 0; i < 22; ++i) {
           const qreal radius = i % 2 == 0 ? h * 0.3 : h * 0.15;
           const qreal a = qDegreesToRadians(-90.0 + i * (360.0 / 22));
           leaf << QPointF(c.x() + radius * qCos(a), c.y() + radius * qSin(a));
         }
         p.setPen(Qt::NoPen);
         p.setBrush(rgb(0xD80621));
         p.drawPolygon(leaf);
         // A notch, not a tip, faces straight down, so the stem shows from 0.15 h below the centre
         // to 0.36 h.
         p.drawRect(QRectF(c.x() - h * 0.02, c.y(), h * 0.04, h * 0.36));
       }},
      {QStringLiteral("au"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0x012169);
         // The box clip ends inside union_jack; otherwise the stars below would be cut off outside
         // the canton.
         union_jack(p, QRectF(0, 0, w / 2, h / 2));
         star(p, QPointF(w * 0.25, h * 0.75), h * 0.12, 0xffffff);
         for (QPointF s : {QPointF(w * 0.75, h * 0.2), QPointF(w * 0.62, h * 0.45), QPointF(w * 0.88, h * 0.4),
                           QPointF(w * 0.75, h * 0.82)})
           star(p, s, h * 0.06, 0xffffff);
       }},
      {QStringLiteral("br"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0x009C3B);
         p.setPen(Qt::NoPen);
         p.setBrush(rgb(0xFFDF00));
         p.drawPolygon(QPolygonF(
             {QPointF(w * 0.08, h / 2), QPointF(w / 2, h * 0.1), QPointF(w * 0.92, h / 2), QPointF(w / 2, h * 0.9)}));
         disc(p, QPointF(w / 2, h / 2), h * 0.22, 0x002776);
         // Set after the disc, which switches the pen off.
         p.setPen(QPen(Qt::white, h * 0.035));
         // The top part of an ellipse, from 50 to 130 degrees. Its ends are about 0.2 h from the
         // flag's centre, inside the disc's 0.22 h.
         p.drawArc(QRectF(w / 2 - h * 0.3, h / 2 - h * 0.12, h * 0.6, h * 0.5), 50 * 16, 80 * 16);
       }},
      {QStringLiteral("mx"),
       [](QPainter& p, qreal w, qreal h) {
         vbands(p, w, h, {0x006847, 0xffffff, 0xCE1126});
         disc(p, QPointF(w / 2, h / 2), h * 0.11, 0x8C5A2B);
         p.setPen(QPen(rgb(0x006847), h * 0.03));
         p.setBrush(Qt::NoBrush);
         // Runs from 200 to 340 degrees, the lower side, and leaves the ring open at the top.
         p.drawArc(QRectF(w / 2 - h * 0.16, h / 2 - h * 0.16, h * 0.32, h * 0.32), 200 * 16, 140 * 16);
       }},
      {QStringLiteral("ae"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0x00732F, 0xffffff, 0x000000});
         // Painted last, over the left ends of all three bands.
         fill(p, QRectF(0, 0, w * 0.26, h), 0xFF0000);
       }},
      {QStringLiteral("sa"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0x006C35);
         // The inscription as a white scribble line, the sword beneath it.
         QPen pen(Qt::white, h * 0.045);
         pen.setCapStyle(Qt::RoundCap);
         p.setPen(pen);
         QPainterPath script;
         // Each curve starts and ends on the line at 0.42 h. The control points alternate between
         // 0.5 h and 0.28 h, and a curve goes half way to its control point, so the line swings
         // between 0.46 h and 0.35 h.
         script.moveTo(w * 0.25, h * 0.42);
         for (int i = 0; i < 6; ++i)
           script.quadTo(w * (0.29 + i * 0.085), h * (i % 2 ? 0.28 : 0.5), w * (0.33 + i * 0.085), h * 0.42);
         // A brush would fill the areas between the curves and the line.
         p.setBrush(Qt::NoBrush);
         p.drawPath(script);
         p.drawLine(QPointF(w * 0.25, h * 0.68), QPointF(w * 0.75, h * 0.68));
         p.drawLine(QPointF(w * 0.7, h * 0.62), QPointF(w * 0.7, h * 0.74));
       }},
      {QStringLiteral("za"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0xE03C31, 0x001489});
         p.setPen(Qt::NoPen);
         QPainterPath band;  // the lying Y
         // Half the width of the white arm. The green one below uses 0.62 of it, so 0.076 h of
         // white stays visible on each side.
         const qreal t = h * 0.2;
         p.setBrush(Qt::white);
         // Starts above the top edge, and ends below the bottom one, so that the white reaches
         // over the corners at the left.
         band.moveTo(0, -t * 0.3);
         band.lineTo(w * 0.42, h / 2 - t);
         band.lineTo(w, h / 2 - t);
         band.lineTo(w, h / 2 + t);
         band.lineTo(w * 0.42, h / 2 + t);
         band.lineTo(0, h + t * 0.3);
         band.closeSubpath();
         p.drawPath(band);
         QPainterPath inner;
         const qreal g = t * 0.62;
         inner.moveTo(0, g * 0.1);
         inner.lineTo(w * 0.45, h / 2 - g);
         inner.lineTo(w, h / 2 - g);
         inner.lineTo(w, h / 2 + g);
         inner.lineTo(w * 0.45, h / 2 + g);
         inner.lineTo(0, h - g * 0.1);
         inner.closeSubpath();
         p.setBrush(rgb(0x007749));
         p.drawPath(inner);
         // The yellow triangle has to come before the smaller black one, which leaves it as a
         // border.
         p.setBrush(rgb(0xFFB81C));
         p.drawPolygon(QPolygonF({QPointF(0, h * 0.2), QPointF(w * 0.3, h / 2), QPointF(0, h * 0.8)}));
         p.setBrush(Qt::black);
         p.drawPolygon(QPolygonF({QPointF(0, h * 0.28), QPointF(w * 0.22, h / 2), QPointF(0, h * 0.72)}));
       }},
      {QStringLiteral("ar"),
       [](QPainter& p, qreal w, qreal h) {
         hbands(p, w, h, {0x74ACDF, 0xffffff, 0x74ACDF});
         disc(p, QPointF(w / 2, h / 2), h * 0.1, 0xF6B40E);
       }},
      {QStringLiteral("cn"),
       [](QPainter& p, qreal w, qreal h) {
         fill(p, QRectF(0, 0, w, h), 0xEE1C25);
         star(p, QPointF(w * 0.17, h * 0.28), h * 0.16, 0xFFFF00);
         const QPointF small[] = {{w * 0.33, h * 0.11}, {w * 0.4, h * 0.22}, {w * 0.4, h * 0.37}, {w * 0.33, h * 0.47}};
         // A turn of -60 tilts all four small stars alike, 30 degrees clockwise from upright.
         for (QPointF s : small) star(p, s, h * 0.055, 0xFFFF00, -60);
       }},
  };
  return table;
}

// No region: a grey card with a globe outline.
void paint_unknown(QPainter& p, qreal w, qreal h) {
  // Takes the place of a flag for any code the table does not have.
  fill(p, QRectF(0, 0, w, h), 0xD5DAE3);
  QPen pen(rgb(0x8A93A8), h * 0.05);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c(w / 2, h / 2);
  const qreal r = h * 0.32;
  p.drawEllipse(c, r, r);
  // The narrow ellipse is a meridian and the line below is the equator.
  p.drawEllipse(c, r * 0.45, r);
  p.drawLine(QPointF(c.x() - r, c.y()), QPointF(c.x() + r, c.y()));
}

}  // namespace

// Codes come out in ascending order, the order of the map, and each has a painter.
QStringList flag_codes() {
  QStringList codes;
  for (const auto& [code, paint] : painters()) codes << code;
  return codes;
}

// The lookup is exact and the keys are lower case, so "HK" gets the globe card.
QImage paint_flag(const QString& code, int width, int height) {
  QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the corners outside the clip must end up transparent.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Rounded corners, so the scaled flag sits softly in the row.
  QPainterPath clip;
  // The corner radius follows the height: 2.16 at 18 high.
  clip.addRoundedRect(QRectF(0, 0, width, height), height * 0.12, height * 0.12);
  p.setClipPath(clip);
  const auto it = painters().find(code);
  if (it != painters().end())
    it->second(p, width, height);
  else
    paint_unknown(p, width, height);
  // A hairline frame keeps white flags visible on white rows.
  p.setClipping(false);
  // Sets its own pen and brush, because the painters leave theirs behind. Alpha 40 of 255 is a
  // faint black.
  p.setPen(QPen(QColor(0, 0, 0, 40), 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel inset keeps the 1-pixel line within the image: at width 60 it runs from 0.5 to
  // 59.5 and covers exactly 0 to 60.
  p.drawRoundedRect(QRectF(0.5, 0.5, width - 1, height - 1), height * 0.12, height * 0.12);
  return img;
}

}  // namespace ui_art
