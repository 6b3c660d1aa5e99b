// orvane-ui-art OUT_DIR: paints the program's artwork into OUT_DIR:
//   app.ico (16 to 256 px, PNG entries), app.png (256 px, for desktop launchers),
//   check.png / check@2x.png (the tick on an accent square) and down.png / down@2x.png (the
//   drop-down arrow), and flags/{code}.png plus flags/unknown.png (the region flags of the node
//   list). Everything is drawn with QPainter from shapes; no font or file is read.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <string>
#include <vector>

#include "flags.h"
#include "tool_main.h"

namespace {

QImage blank(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// The logo: a rounded square in the brand gradient with a white orbit ring and a satellite dot.
QImage paint_logo(int size) {
  QImage img = blank(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF box(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
  QLinearGradient grad(box.topLeft(), box.bottomRight());
  grad.setColorAt(0.0, QColor(0x33, 0x70, 0xff));
  grad.setColorAt(1.0, QColor(0x6a, 0x5c, 0xff));
  p.setPen(Qt::NoPen);
  p.setBrush(grad);
  p.drawRoundedRect(box, s * 0.22, s * 0.22);

  const QPointF c(s * 0.5, s * 0.5);
  QPen ring(Qt::white, std::max(1.5, s * 0.095));
  ring.setCapStyle(Qt::RoundCap);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  const qreal r = s * 0.25;
  // An open ring: the gap at the upper right is where the satellite sits.
  p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 70 * 16, 290 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const qreal d = std::max(2.0, s * 0.15);
  p.drawEllipse(QPointF(c.x() + r * 0.78, c.y() - r * 0.78), d / 2, d / 2);
  return img;
}

// A white tick that reads on the accent-coloured check-box square.
QImage paint_check(int size) {
  QImage img = blank(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPen pen(Qt::white, s * 0.14);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath path;
  path.moveTo(s * 0.24, s * 0.52);
  path.lineTo(s * 0.43, s * 0.70);
  path.lineTo(s * 0.77, s * 0.32);
  p.drawPath(path);
  return img;
}

// A small chevron pointing down, in a grey that reads on both palettes.
QImage paint_down(int size) {
  QImage img = blank(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPen pen(QColor(0x8a, 0x93, 0xa8), s * 0.16);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath path;
  path.moveTo(s * 0.15, s * 0.35);
  path.lineTo(s * 0.5, s * 0.70);
  path.lineTo(s * 0.85, s * 0.35);
  p.drawPath(path);
  return img;
}

QByteArray png_bytes(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

void put16(QByteArray& out, int v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>((v >> 8) & 0xff));
}
void put32(QByteArray& out, qint64 v) {
  for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// An ICO file whose entries are PNG images (understood by every Windows since Vista and by Qt).
QByteArray ico_bytes(const std::vector<int>& sizes) {
  std::vector<QByteArray> images;
  for (int size : sizes) images.push_back(png_bytes(paint_logo(size)));
  QByteArray out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, static_cast<int>(sizes.size()));
  qint64 offset = 6 + 16 * static_cast<qint64>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int dim = sizes[i] >= 256 ? 0 : sizes[i];  // 0 means 256
    out.append(static_cast<char>(dim));
    out.append(static_cast<char>(dim));
    out.append('\0');  // no palette
    out.append('\0');
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, images[i].size());
    put32(out, offset);
    offset += images[i].size();
  }
  for (const QByteArray& img : images) out.append(img);
  return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = orvane::tools::tool_arguments(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: orvane-ui-art OUT_DIR\n");
    return 2;
  }
  const QDir out(QString::fromStdString(args[1]));
  if (!QDir().mkpath(out.path())) return 1;
  bool ok = write_file(out.filePath(QStringLiteral("app.ico")), ico_bytes({16, 24, 32, 48, 64, 128, 256})) &&
            write_file(out.filePath(QStringLiteral("app.png")), png_bytes(paint_logo(256))) &&
            write_file(out.filePath(QStringLiteral("check.png")), png_bytes(paint_check(18))) &&
            write_file(out.filePath(QStringLiteral("check@2x.png")), png_bytes(paint_check(36))) &&
            write_file(out.filePath(QStringLiteral("down.png")), png_bytes(paint_down(11))) &&
            write_file(out.filePath(QStringLiteral("down@2x.png")), png_bytes(paint_down(22)));
  bool flags_ok = QDir().mkpath(out.filePath(QStringLiteral("flags")));
  QStringList codes = ui_art::flag_codes();
  codes << QStringLiteral("unknown");
  for (const QString& code : codes)
    flags_ok = flags_ok && write_file(out.filePath(QStringLiteral("flags/%1.png").arg(code)),
                                      png_bytes(ui_art::paint_flag(code, 78, 54)));
  ok = ok && flags_ok;
  if (!ok) std::fprintf(stderr, "orvane-ui-art: cannot write into %s\n", args[1].c_str());
  return ok ? 0 : 1;
}
