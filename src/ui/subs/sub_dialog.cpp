#include "ui/subs/sub_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "ui/main_window.h"

namespace orvane {

SubDialog::SubDialog(QWidget* parent, const QString& title, const SubFields& start)
    : QDialog(parent),
      _name(new QLineEdit(start.name, this)),
      _url(new QLineEdit(start.url, this)),
      _ua(new QLineEdit(start.ua, this)) {
  setWindowTitle(title);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setMinimumWidth(520);
  auto* form = new QFormLayout(this);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  _ua->setPlaceholderText(QStringLiteral("留空使用默认 clash-verge 风格 UA，部分机场需自定义"));
  form->addRow(QStringLiteral("订阅名称"), _name);
  form->addRow(QStringLiteral("订阅链接"), _url);
  form->addRow(QStringLiteral("自定义 UA（可空）"), _ua);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName(QStringLiteral("Ghost"));
  auto* save = new QPushButton(QStringLiteral("保存"), this);
  save->setObjectName(QStringLiteral("Primary"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  form->addRow(buttons);
  connect(save, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  apply_hand_cursors(this);
}

SubFields SubDialog::fields() const { return {_name->text().trimmed(), _url->text().trimmed(), _ua->text().trimmed()}; }

std::optional<SubFields> _sub_dialog(QWidget* parent, const QString& title, const SubFields& start) {
  SubDialog dialog(parent, title, start);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.fields();
}

}  // namespace orvane
