#pragma once
// The two colour palettes of the window and the application-wide style sheet built from one.
// Plain values and pure functions: any thread; the style sheet is set on the application by the
// UI thread.
#include <QColor>
#include <QString>

namespace orvane::theme {

// One palette: colours by role (see qss for where each is used).
struct Palette {
  QString name;
  QColor root_grad1, root_grad2;  // window background gradient, top-left and bottom-right ends
  QColor card, card2, card3;      // cards and inputs; hover / soft cards; pressed / tool tips
  QColor border, border_hi;       // ordinary borders; check-box frames, scroll handles
  QColor text, text_soft, muted;  // normal, navigation and log text, secondary text
  QColor accent, accent2, accent_soft;
  QColor good, bad;
};

extern const Palette LIGHT;
extern const Palette DARK;

// The palette of a theme name: "dark" gives DARK, anything else LIGHT (the default).
const Palette& palette_named(const QString& name);

// The style sheet for a palette. `check_path` is the check-mark image; the drop-down arrow is the
// same path with "check.png" replaced by "down.png". Both are written with forward slashes; an
// empty path leaves both images out.
QString qss(const Palette& palette, const QString& check_path = {});

// "#rrggbb" of a colour, as the style sheet writes it.
QString hex(const QColor& color);

// Registers font fallbacks so Chinese text renders where "Microsoft YaHei UI" and "Segoe UI" are
// missing (Linux): each of them falls back to the CJK sans-serif fonts commonly installed there,
// then to a colour emoji font for the symbols of some labels.
// Call once after the application object exists; UI thread.
void install_font_fallbacks();

}  // namespace orvane::theme
