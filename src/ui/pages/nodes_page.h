#pragma once
// The node list page: rows of the profile's nodes, grouped by source. UI thread only.
#include "ui/pages/titled_page.h"

namespace orvane {

class NodesPage : public TitledPage {
  Q_OBJECT
 public:
  explicit NodesPage(Store& store, QWidget* parent = nullptr) : TitledPage(store, QStringLiteral("节点列表"), parent) {}
};

}  // namespace orvane
