#pragma once
// Byte counts and rates as the window shows them: one decimal, 1024-based units. Any thread.
#include <QString>

namespace orvane {

// "0.0 B", "1.5 KB", "2.0 MB", … up to PB.
QString fmt_bytes(double bytes);
// "0.0 B/s" … up to TB/s.
QString fmt_speed(double bytes_per_s);
// Megabytes with one decimal, without the unit ("20.5"), for the download dialogs' "已下载 x / y MB".
QString fmt_mb(qint64 bytes);

// The style of the download dialogs' progress bars (program update, core download).
inline constexpr const char* PROGRESS_BAR_STYLE =
    "QProgressBar { min-height: 16px; max-height: 16px; border: none; border-radius: 8px; background: #eef1f8;"
    " text-align: center; color: #3c4356; font-size: 11px; }"
    "QProgressBar::chunk { border-radius: 8px;"
    " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #5b7cff, stop:1 #8b5cf6); }";

}  // namespace orvane
