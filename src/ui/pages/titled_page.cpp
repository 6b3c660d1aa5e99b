#include "ui/pages/titled_page.h"

#include <QLabel>

#include "store/config_store.h"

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
  // Pages follow the profile themselves; the window never calls them for it.
  connect(&_store, &Store::changed, this, &TitledPage::refresh);
}

QString TitledPage::title() const { return _title->text(); }

}  // namespace orvane
