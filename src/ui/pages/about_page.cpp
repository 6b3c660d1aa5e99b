#include "ui/pages/about_page.h"

#include <QLabel>

namespace orvane {

AboutPage::AboutPage(Store& store, QWidget* parent)
    : TitledPage(store, QStringLiteral("关于"), parent), _core(new QLabel(this)) {
  _core->setObjectName(QStringLiteral("Muted"));
  _core->setTextFormat(Qt::PlainText);
  body()->addWidget(_core);
  body()->addStretch();
}

QString AboutPage::core_version_text() const { return _core->text(); }

void AboutPage::set_core_version(const QString& text) { _core->setText(text); }

}  // namespace orvane
