#include "ui/pages/titled_page.h"

#include <QLabel>

namespace orvane {

TitledPage::TitledPage(Store& store, const QString& title, QWidget* parent)
    : QWidget(parent), _store(store), _title(new QLabel(title, this)), _body(new QVBoxLayout) {
  _title->setObjectName(QStringLiteral("H1"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  layout->addWidget(_title);
  _body->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(_body, 1);
}

QString TitledPage::title() const { return _title->text(); }

}  // namespace orvane
