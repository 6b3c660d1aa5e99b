#pragma once
// Byte counts and rates as the window shows them: one decimal, 1024-based units. Any thread.
#include <QString>

namespace orvane {

// "0.0 B", "1.5 KB", "2.0 MB", … up to PB.
QString fmt_bytes(double bytes);
// "0.0 B/s" … up to TB/s.
QString fmt_speed(double bytes_per_s);

}  // namespace orvane
