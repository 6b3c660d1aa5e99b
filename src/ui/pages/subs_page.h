#pragma once
// The subscriptions page: the profile's subscriptions and their refresh. UI thread only.
#include "ui/pages/titled_page.h"

namespace orvane {

class SubsPage : public TitledPage {
  Q_OBJECT
 public:
  explicit SubsPage(Store& store, QWidget* parent = nullptr) : TitledPage(store, QStringLiteral("订阅管理"), parent) {}
};

}  // namespace orvane
