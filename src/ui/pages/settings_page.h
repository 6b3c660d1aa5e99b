#pragma once
// The settings page. UI thread only.
#include "ui/pages/titled_page.h"

namespace orvane {

class SettingsPage : public TitledPage {
  Q_OBJECT
 public:
  explicit SettingsPage(Store& store, QWidget* parent = nullptr) : TitledPage(store, QStringLiteral("设置"), parent) {}
};

}  // namespace orvane
