#pragma once
// The common frame of a page: its title (`H1`) on top, the page's own content below. The pages
// that are not built out yet show just their title. UI thread only.
#include <QVBoxLayout>
#include <QWidget>

class QLabel;

namespace orvane {

class Store;

class TitledPage : public QWidget {
  Q_OBJECT
 public:
  TitledPage(Store& store, const QString& title, QWidget* parent = nullptr);
  QString title() const;

 public slots:
  // Re-reads what the page shows from the profile; called when the profile changed.
  virtual void refresh() {}

 protected:
  QVBoxLayout* body() const { return _body; }
  Store& store() const { return _store; }

 private:
  Store& _store;
  QLabel* _title;
  QVBoxLayout* _body;
};

}  // namespace orvane
