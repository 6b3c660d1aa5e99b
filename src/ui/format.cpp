#include "ui/format.h"

namespace orvane {

namespace {
QString scaled(double value, const char* const* units, int count) {
  double v = value < 0 ? 0 : value;
  int i = 0;
  while (v >= 1024.0 && i < count - 1) {
    v /= 1024.0;
    ++i;
  }
  return QString::number(v, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[i]);
}
}  // namespace

QString fmt_bytes(double bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  return scaled(bytes, units, 6);
}

QString fmt_speed(double bytes_per_s) {
  static const char* const units[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
  return scaled(bytes_per_s, units, 5);
}

QString fmt_mb(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 1); }

}  // namespace orvane
