#pragma once
// The about page: product, version and the core's version (filled in when the background query
// answers). UI thread only.
#include "ui/pages/titled_page.h"

class QLabel;

namespace orvane {

class AboutPage : public TitledPage {
  Q_OBJECT
 public:
  explicit AboutPage(Store& store, QWidget* parent = nullptr);
  QString core_version_text() const;

 public slots:
  void set_core_version(const QString& text);

 private:
  QLabel* _core;
};

}  // namespace orvane
