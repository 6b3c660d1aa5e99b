#pragma once
// The rules page: routing mode and rule groups. UI thread only.
#include "ui/pages/titled_page.h"

namespace orvane {

class RulesPage : public TitledPage {
  Q_OBJECT
 public:
  explicit RulesPage(Store& store, QWidget* parent = nullptr) : TitledPage(store, QStringLiteral("分流规则"), parent) {}
};

}  // namespace orvane
