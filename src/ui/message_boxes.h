#pragma once
// The window's only modal questions and notices: one look (a round badge, the wrapped message, coloured
// buttons with a hand cursor). Each call builds a fresh dialog, runs it modally and returns when it
// closes. The colours are fixed, except the dialog background and the body text, which follow the
// application style sheet (the body is #4a5066 on light and the soft text colour on dark).
// UI thread only.
#include <QString>

class QWidget;

namespace orvane {

// A question; true when the OK button closed it, false for cancel, Esc or the window's close button.
// `danger` colours the badge and the OK button red. `default_ok` false starts the focus on cancel.
bool confirm_box(QWidget* parent, const QString& title, const QString& body,
                 const QString& ok_text = QStringLiteral("确定"), const QString& cancel_text = QStringLiteral("取消"),
                 bool danger = false, bool default_ok = true);

// A notice that only its button closes (Esc and the close button do nothing). Always true.
bool force_update_box(QWidget* parent, const QString& title, const QString& body,
                      const QString& ok_text = QStringLiteral("立即更新"));

// A notice with one button. `kind`: "info" (default), "success", "warning" or "error"; others count as
// "info". An empty `ok_text` means the kind's own text ("我知道了" or "确定").
void msg_box(QWidget* parent, const QString& title, const QString& body, const QString& kind = QStringLiteral("info"),
             const QString& ok_text = {});

}  // namespace orvane
