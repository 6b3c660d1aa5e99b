#include "ui/message_boxes.h"

#include "ui/hand_cursor.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane {
namespace {

struct Kind {
  const char* badge_bg;
  const char* badge_fg;
  QString symbol;
  QString button_bg;
  QString button_hover;
  QString ok_text;
};

const QString GRADIENT = QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #5b7cff, stop:1 #8b5cf6)");
const QString GRADIENT_HOVER =
    QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #6c8bff, stop:1 #9c6ff7)");

Kind kind_named(const QString& name) {
  if (name == QLatin1String("success"))
    return {"#e8f8ef",
            "#22a565",
            QStringLiteral("✓"),
            QStringLiteral("#22a565"),
            QStringLiteral("#2bb874"),
            QStringLiteral("我知道了")};
  if (name == QLatin1String("warning"))
    return {"#fdf2e2",
            "#f59e0b",
            QStringLiteral("!"),
            QStringLiteral("#f59e0b"),
            QStringLiteral("#f7ac2e"),
            QStringLiteral("确定")};
  if (name == QLatin1String("error"))
    return {"#fdecec",
            "#e5484d",
            QStringLiteral("!"),
            QStringLiteral("#e5484d"),
            QStringLiteral("#ef5b60"),
            QStringLiteral("确定")};
  return {"#eaf0ff", "#5b7cff", QStringLiteral("i"), GRADIENT, GRADIENT_HOVER, QStringLiteral("我知道了")};
}

// A dialog whose reject action can be switched off (the mandatory update notice).
class BoxDialog : public QDialog {
 public:
  explicit BoxDialog(QWidget* parent) : QDialog(parent) {}
  bool can_reject = true;
  void reject() override {
    if (can_reject) QDialog::reject();
  }
};

// The common frame: title, width, margins, the badge and the body. Returns the layout that
// receives the button row.
QVBoxLayout* build_frame(BoxDialog& dlg, const QString& title, const QString& body, int width, const Kind& badge) {
  dlg.setWindowTitle(title);
  dlg.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  dlg.setFixedWidth(width);
  auto* outer = new QVBoxLayout(&dlg);
  outer->setContentsMargins(26, 24, 26, 22);
  outer->setSpacing(18);
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  auto* icon = new QLabel(badge.symbol, &dlg);
  icon->setObjectName(QStringLiteral("MsgBadge"));
  icon->setFixedSize(40, 40);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(
      QStringLiteral("border-radius: 20px; background: %1; color: %2; font-size: 22px; font-weight: 700;")
          .arg(QLatin1String(badge.badge_bg), QLatin1String(badge.badge_fg)));
  // The body is the caller's plain text: escaped, with its line breaks and blank lines kept, and
  // shown through the rich-text engine only for the 22 px line height.
  auto* text = new QLabel(&dlg);
  text->setObjectName(QStringLiteral("MsgBody"));
  text->setTextFormat(Qt::RichText);
  text->setText(QStringLiteral("<div style=\"white-space: pre-wrap; line-height: 22px;\">") + body.toHtmlEscaped() +
                QStringLiteral("</div>"));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setOpenExternalLinks(false);
  // Its colour comes from the application style sheet (QLabel#MsgBody): the fixed #4a5066 is
  // barely readable on the dark dialog background.
  text->setStyleSheet(QStringLiteral("font-size: 13px;"));
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addWidget(text, 1, Qt::AlignTop);
  outer->addLayout(row);
  return outer;
}

QString ok_style(bool danger, int padding) {
  if (danger)
    return QStringLiteral(
               "QPushButton { background: #e5484d; color: white; border: none; border-radius: 9px; padding: 0 %1px; "
               "font-size: 13px; font-weight: 600; }"
               "QPushButton:hover { background: #ef5b60; } QPushButton:pressed { background: #d23b40; }")
        .arg(padding);
  return QStringLiteral(
             "QPushButton { background: %1; color: white; border: none; border-radius: 9px; padding: 0 %2px; "
             "font-size: 13px; font-weight: 600; }"
             "QPushButton:hover { background: %3; } QPushButton:pressed { background: #5170ef; }")
      .arg(GRADIENT)
      .arg(padding)
      .arg(GRADIENT_HOVER);
}

QPushButton* make_button(QDialog& dlg, const QString& text, const QString& object_name, int min_height,
                         const QString& style) {
  auto* b = new QPushButton(text, &dlg);
  b->setObjectName(object_name);
  b->setMinimumHeight(min_height);
  b->setStyleSheet(style);
  return b;
}

}  // namespace

bool confirm_box(QWidget* parent, const QString& title, const QString& body, const QString& ok_text,
                 const QString& cancel_text, bool danger, bool default_ok) {
  BoxDialog dlg(parent);
  QVBoxLayout* outer =
      build_frame(dlg, title, body, 470, kind_named(danger ? QStringLiteral("error") : QStringLiteral("info")));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addStretch();
  QPushButton* cancel = make_button(
      dlg, cancel_text, QStringLiteral("MsgCancel"), 36,
      QStringLiteral(
          "QPushButton { background: #f2f4fa; color: #565d75; border: 1px solid #e2e6f1; border-radius: 9px; "
          "padding: 0 20px; font-size: 13px; } QPushButton:hover { background: #e8ecf8; }"));
  QPushButton* ok = make_button(dlg, ok_text, QStringLiteral("MsgOk"), 36, ok_style(danger, 22));
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  outer->addLayout(buttons);
  QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
  QPushButton* first = default_ok ? ok : cancel;
  first->setDefault(true);
  first->setFocus();
  apply_hand_cursors(&dlg);
  return dlg.exec() == QDialog::Accepted;
}

bool force_update_box(QWidget* parent, const QString& title, const QString& body, const QString& ok_text) {
  BoxDialog dlg(parent);
  dlg.can_reject = false;
  QVBoxLayout* outer = build_frame(dlg, title, body, 470, kind_named(QStringLiteral("error")));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  QPushButton* ok = make_button(dlg, ok_text, QStringLiteral("MsgOk"), 38, ok_style(false, 30));
  buttons->addWidget(ok);
  outer->addLayout(buttons);
  QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
  ok->setDefault(true);
  ok->setFocus();
  apply_hand_cursors(&dlg);
  dlg.exec();
  return true;
}

void msg_box(QWidget* parent, const QString& title, const QString& body, const QString& kind, const QString& ok_text) {
  const Kind k = kind_named(kind);
  BoxDialog dlg(parent);
  QVBoxLayout* outer = build_frame(dlg, title, body, 440, k);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  QPushButton* ok = make_button(
      dlg, ok_text.isEmpty() ? k.ok_text : ok_text, QStringLiteral("MsgOk"), 36,
      QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 9px; padding: 0 26px; "
                     "font-size: 13px; font-weight: 600; }"
                     "QPushButton:hover { background: %2; } QPushButton:pressed { padding: 0 25px; }")
          .arg(k.button_bg, k.button_hover));
  buttons->addWidget(ok);
  buttons->addStretch();
  outer->addLayout(buttons);
  QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
  ok->setDefault(true);
  ok->setFocus();
  apply_hand_cursors(&dlg);
  dlg.exec();
}

}  // namespace orvane
