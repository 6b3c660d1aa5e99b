#pragma once
// The region flags the node list shows beside node names (see flags.cpp).
#include <QImage>
#include <QString>
#include <QStringList>

namespace ui_art {

// Every region code that has its own flag.
QStringList flag_codes();
// The flag of `code` at the given size; any other code gives the neutral "unknown" flag.
QImage paint_flag(const QString& code, int width, int height);

}  // namespace ui_art
