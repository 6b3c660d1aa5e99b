#pragma once
// The logs page: the live event log. UI thread only.
#include "ui/pages/titled_page.h"

namespace orvane {

class LogsPage : public TitledPage {
  Q_OBJECT
 public:
  explicit LogsPage(Store& store, QWidget* parent = nullptr) : TitledPage(store, QStringLiteral("运行日志"), parent) {}
};

}  // namespace orvane
