#pragma once
// The about page: icon, name, version, the supported protocols, the core and UI versions, which
// core file is used, and the entry to the in-app update ("检查更新"). The update itself runs in
// UpdateFlow. UI thread only.
#include "ui/pages/titled_page.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orvane {

class UpdateFlow;

class AboutPage : public TitledPage {
  Q_OBJECT
 public:
  // `core_file` is the core executable the program uses (shown as is).
  AboutPage(Store& store, const QString& core_file = {}, QWidget* parent = nullptr);
  // The core's version line; "未找到核心" when there is no core, "正在检测…" until it is known.
  QString core_version_text() const { return _core_version; }
  QString core_line_text() const;
  // "核心文件：{path}", or "" while no core file is known.
  QString core_file_text() const;
  QString version_line_text() const;
  QPushButton* update_button() const { return _button; }
  UpdateFlow* flow() const { return _flow; }

  // Puts `actions` (the core manager's buttons) under the core lines.
  void add_core_actions(QWidget* actions);

 public slots:
  // The core's version line; empty: there is no core.
  void set_core_version(const QString& text);
  // The core file line (after an install or a rollback); empty hides it.
  void set_core_file(const QString& file);

 signals:
  // The installer runs: quit the application through the normal quit.
  void quit_requested();

 private:
  void _set_checking(bool running);

  QString _core_version;
  QLabel* _version = nullptr;
  QLabel* _core = nullptr;
  QLabel* _file = nullptr;
  QPushButton* _button = nullptr;
  UpdateFlow* _flow = nullptr;
  QVBoxLayout* _card = nullptr;
  int _core_actions_at = 0;
};

}  // namespace orvane
