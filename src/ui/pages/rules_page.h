#pragma once
// The rules page: the proxy mode and the five rule groups the core configuration is built from.
// Nothing takes effect before "保存规则"; a running core keeps its routing until the next
// connection. UI thread only.
#include <QMap>
#include <functional>

#include "ui/pages/titled_page.h"

class QCheckBox;
class QComboBox;
class QPushButton;

namespace orvane {

class RulesPage : public TitledPage {
  Q_OBJECT
 public:
  // Rewrites the running core's configuration file from the saved profile; true when a core runs
  // (and the file was rewritten), false when none runs.
  using RewriteRunning = std::function<bool()>;

  explicit RulesPage(Store& store, RewriteRunning rewrite_running = {}, QWidget* parent = nullptr);

  QComboBox* mode_box() const { return _mode; }
  // The check box of a rule group: ads, cn_direct, streaming, lan, privacy.
  QCheckBox* rule_box(const QString& key) const { return _boxes.value(key); }
  QPushButton* save_button() const { return _save; }

 public slots:
  // Stores the mode and all five groups, saves the profile and, while connected, rewrites the
  // configuration file without touching the core.
  void _save_rules();

 signals:
  void toast(const QString& text);

 private:
  RewriteRunning _rewrite_running;
  QComboBox* _mode = nullptr;
  QMap<QString, QCheckBox*> _boxes;
  QPushButton* _save = nullptr;
};

}  // namespace orvane
