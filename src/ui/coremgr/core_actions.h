#pragma once
// The about page's core buttons: "检查核心更新" and, while a previous core is kept,
// "回退到上一版本". The work is CoreFlow's. UI thread only.
#include <QWidget>

class QPushButton;

namespace orvane {

class CoreFlow;

class CoreActions : public QWidget {
  Q_OBJECT
 public:
  CoreActions(CoreFlow& flow, QWidget* parent = nullptr);
  QPushButton* check_button() const { return _check; }
  QPushButton* rollback_button() const { return _rollback; }
  // Shows "回退到上一版本" when a previous core is kept.
  void refresh();

 private:
  CoreFlow& _flow;
  QPushButton* _check = nullptr;
  QPushButton* _rollback = nullptr;
};

}  // namespace orvane
