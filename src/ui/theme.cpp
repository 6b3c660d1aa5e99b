#include "ui/theme.h"

#include <QFont>
#include <QStringList>

namespace orvane::theme {

namespace {
QColor c(const char* hex_text) { return QColor(QLatin1String(hex_text)); }
}  // namespace

const Palette LIGHT{QStringLiteral("light"),
                    c("#f7f9fc"),
                    c("#eef1f8"),
                    c("#ffffff"),
                    c("#f3f5fa"),
                    c("#e9edf6"),
                    c("#e2e6ef"),
                    c("#b9c6e0"),
                    c("#1f2430"),
                    c("#3c4356"),
                    c("#6b7280"),
                    c("#3370ff"),
                    c("#6a5cff"),
                    c("#e8efff"),
                    c("#12b76a"),
                    c("#e5484d")};

const Palette DARK{QStringLiteral("dark"), c("#141930"), c("#0d1120"), c("#1a2036"), c("#222a48"), c("#2c355a"),
                   c("#2e3860"),           c("#46538a"), c("#eef1ff"), c("#c4cbe6"), c("#8b94c0"), c("#4f8cff"),
                   c("#8a6cff"),           c("#243056"), c("#2fd6a3"), c("#ff6b8a")};

const Palette& palette_named(const QString& name) { return name == QLatin1String("dark") ? DARK : LIGHT; }

QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

QString qss(const Palette& p, const QString& check_path) {
  QString check = check_path;
  check.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QString down;
  if (!check.isEmpty()) {
    down = check;
    down.replace(QStringLiteral("check.png"), QStringLiteral("down.png"));
  }
  const auto image = [](const QString& path) {
    return path.isEmpty() ? QString() : QStringLiteral("image: url(\"") + path + QStringLiteral("\");");
  };

  // The sheet is written with placeholders for the palette roles, filled in below, so that each
  // rule reads as it is meant.
  QString s = QStringLiteral(R"(
* { font-family: "Microsoft YaHei UI", "Segoe UI", sans-serif; }
QWidget { color: @text; font-size: 13px; }
QMainWindow, #Root { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 @root_grad1, stop:1 @root_grad2); }
#Root { border-radius: 16px; }
#TitleBar { background: transparent; border-bottom: 1px solid @border; }
#Sidebar { background: transparent; }
QFrame#NavSep { background: @border; border: none; min-height: 1px; max-height: 1px; }
#Brand { font-size: 17px; font-weight: 800; color: @text; }
#BrandSub { font-size: 10px; color: @muted; letter-spacing: 1px; }
QPushButton#NavBtn { text-align: left; padding: 11px 14px; border: none; border-radius: 11px; background: transparent; color: @text_soft; font-size: 14px; }
QPushButton#NavBtn:hover { background: @card2; color: @text; }
QPushButton#NavBtn:checked { background: @accent_soft; color: @accent; font-weight: 700; }
QPushButton#TitleBtn { background: transparent; border: none; border-radius: 8px; padding: 6px 12px; color: @muted; }
QPushButton#TitleBtn:hover { background: @card2; color: @text; }
QPushButton#CloseBtn:hover { background: @bad; color: white; }
QToolTip { background: @card3; color: @text; border: 1px solid @border_hi; padding: 4px 8px; border-radius: 6px; }
QMessageBox, QDialog { background: @card; color: @text; }
QLabel#MsgBody { color: @msg_body; }

QPushButton { background: @card; color: @text; border: 1px solid @border; border-radius: 10px; padding: 8px 16px; }
QPushButton:hover { border-color: @accent; color: @accent; background: @accent_soft; }
QPushButton:pressed { background: @card3; }
QPushButton:disabled { color: @muted; border-color: @border; background: @card2; }
QPushButton#Primary { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #3B7BFF, stop:1 #2C63E8); color: white; border: none; font-weight: 700; padding: 10px 22px; border-radius: 10px; }
QPushButton#Primary:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #4C88FF, stop:1 #3A70F0); }
QPushButton#Primary:pressed { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #2C63E8, stop:1 #2456D6); }
QPushButton#Primary:disabled { background: @border_hi; color: white; }
QPushButton#RowBtn { padding: 6px 14px; border-radius: 9px; font-weight: 600; min-width: 60px; }
QPushButton#RowBtn:hover { border-color: @accent; background: @accent; color: white; }
QPushButton#RowBtn:disabled { color: @muted; }
QPushButton#Chip { background: @card; color: @muted; border: 1px solid @border; border-radius: 15px; padding: 6px 15px; font-size: 12.5px; font-weight: 600; }
QPushButton#Chip:hover { border-color: @accent; color: @accent; background: @accent_soft; }
QPushButton#Chip:checked { background: @accent; color: white; border-color: @accent; }
QPushButton#UsingBtn, QPushButton#UsingBtn:disabled, QPushButton#UsingBtn:hover { background: @good; color: white; border: none; border-radius: 9px; padding: 6px 14px; font-weight: 700; min-width: 66px; }

#Card { background: @card; border: 1px solid @border; border-radius: 16px; }
#CardSoft { background: @card2; border: 1px solid @border; border-radius: 14px; }
QFrame#InfoChip { background: @card; border: 1px solid @border; border-radius: 12px; }
QFrame#InfoChip:hover { border: 1px solid @accent; }
#InfoChipTitle { font-size: 12.5px; font-weight: 700; color: @text; padding: 0px 2px; }
QLabel#InfoLine { background: transparent; border: none; color: @muted; font-size: 11px; padding: 1px 2px; }
#H1 { font-size: 20px; font-weight: 800; color: @text; }
#Muted { color: @muted; }
QFrame#NodeUnusableBox { background: transparent; border: 1px solid @bad; border-radius: 8px; }
QLabel#NodeUnusable { color: @bad; font-weight: 600; background: transparent; border: none; }
#StatBig { font-size: 24px; font-weight: 800; color: @accent; }
QPlainTextEdit#LogView { background: @card; border: 1px solid @border; border-radius: 12px; padding: 12px; font-family: Consolas, "Cascadia Mono", "Microsoft YaHei UI", monospace; font-size: 12.5px; color: @text_soft; }

QTableWidget, QTableView { background: @card; border: 1px solid @border; border-radius: 12px; gridline-color: transparent; color: @text; outline: none; }
QTableWidget::item, QTableView::item { padding: 10px 10px 10px 14px; border-radius: 8px; border: none; outline: none; }
QTableWidget::item:hover, QTableView::item:hover { background: @card2; }
QTableWidget::item:selected, QTableView::item:selected { background: @accent_soft; color: @text; }
QHeaderView::section { background: @card; color: @muted; border: none; border-bottom: 1px solid @border; padding: 10px 8px; font-weight: 600; }
QTableCornerButton::section { background: @card; border: none; }
#NodeTable { background: @card; border: 1px solid @border; border-radius: 14px; gridline-color: transparent; outline: none; }
#NodeTable::item, #NodeTable::item:hover { background: transparent; border: none; padding: 0px; outline: none; }
#NodeTable::item:selected { background: transparent; color: @text; }
#NodeTable QHeaderView::section { background: @card; color: @muted; border: none; border-bottom: 1px solid #D8DEEA; padding: 10px; font-size: 12px; font-weight: 700; }
QListWidget { background: @card; border: 1px solid @border; border-radius: 12px; padding: 4px; color: @text; }
QListWidget::item { padding: 10px; border-radius: 8px; color: @text; }
QListWidget::item:hover { background: @card2; }
QListWidget::item:selected { background: @accent_soft; color: @text; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @border_hi; border-radius: 5px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: @muted; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }

QLineEdit, QTextEdit, QComboBox, QSpinBox { background: @card; border: 1px solid @border; border-radius: 10px; padding: 8px 12px; color: @text; selection-background-color: @accent_soft; }
QLineEdit:focus, QComboBox:focus, QTextEdit:focus { border: 1.5px solid @accent; }
QComboBox:hover { border-color: @accent; }
QComboBox::drop-down { border: none; width: 24px; subcontrol-origin: padding; subcontrol-position: center right; }
QComboBox::down-arrow { @down_image width: 11px; height: 11px; }
QComboBox QAbstractItemView { background: @card; color: @text; border: 1px solid @border; selection-background-color: @accent_soft; selection-color: @text; outline: none; }
QComboBox QAbstractItemView::item { padding: 8px 10px; min-height: 20px; color: @text; }
QCheckBox { spacing: 8px; color: @text; }
QCheckBox::indicator { width: 18px; height: 18px; border-radius: 5px; border: 2px solid @border_hi; background: @card; }
QCheckBox::indicator:hover { border-color: @accent; }
QCheckBox::indicator:checked { background: @accent; border: none; @check_image }
)");
  // Longer role names first, so "@card2" is not read as "@card" followed by "2".
  const std::pair<const char*, QColor> roles[] = {{"@root_grad1", p.root_grad1},
                                                  {"@root_grad2", p.root_grad2},
                                                  {"@accent_soft", p.accent_soft},
                                                  {"@border_hi", p.border_hi},
                                                  {"@text_soft", p.text_soft},
                                                  {"@accent2", p.accent2},
                                                  {"@accent", p.accent},
                                                  {"@card2", p.card2},
                                                  {"@card3", p.card3},
                                                  {"@card", p.card},
                                                  {"@border", p.border},
                                                  {"@text", p.text},
                                                  {"@muted", p.muted},
                                                  {"@good", p.good},
                                                  {"@bad", p.bad}};
  // The message boxes' body text: #4a5066 on the light dialog; on the dark one the soft text
  // colour, which reads like the rest of the dark window.
  s.replace(QStringLiteral("@msg_body"),
            p.name == QLatin1String("dark") ? hex(p.text_soft) : QStringLiteral("#4a5066"));
  s.replace(QStringLiteral("@down_image"), image(down));
  s.replace(QStringLiteral("@check_image"), image(check));
  for (const auto& [name, color] : roles) s.replace(QLatin1String(name), hex(color));
  return s;
}

void install_font_fallbacks() {
  QStringList cjk = {QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"),
                     QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Micro Hei"),
                     QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Droid Sans Fallback"),
                     // the symbols of some buttons and labels ("🔎", "📄")
                     QStringLiteral("Segoe UI Emoji")};
#ifndef Q_OS_WIN
  // Not on Windows: the GDI font engine there crashes reading the character map of this
  // bitmap-only colour font when a user has it installed.
  cjk << QStringLiteral("Noto Color Emoji");
#endif
  QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei UI"), cjk);
  QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                             QStringList{QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")} + cjk);
  QFont::insertSubstitutions(QStringLiteral("Consolas"),
                             QStringList{QStringLiteral("Cascadia Mono"), QStringLiteral("DejaVu Sans Mono"),
                                         QStringLiteral("Noto Sans Mono")} +
                                 cjk);
}

}  // namespace orvane::theme
