#pragma once
// The core manager as the user sees it: the dialog of a first connect without a core ("未找到
// sing-box 核心"), the about page's "检查核心更新" and "回退到上一版本", and the download dialog
// (bytes, speed, cancel) they share. The window and the about page only show buttons; this object
// owns the dialogs and the jobs. UI thread only.
#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QElapsedTimer>
#include <functional>
#include <memory>

#include "coremgr/core_installer.h"
#include "ui/coremgr/core_job.h"

namespace orvane {

class CoreFlow : public QObject {
  Q_OBJECT
 public:
  // `window` owns the dialogs; `context` gives what a job needs (the settings, the running core's
  // port), taken when the job starts.
  CoreFlow(QWidget* window, std::function<coremgr::CoreContext()> context, QObject* parent = nullptr);
  ~CoreFlow() override;

  // A connect found no core: the dialog with its three ways out. A successful download or choice
  // emits core_installed(true), so the connect goes on.
  void ask_for_core();
  // The about page's buttons.
  void check_update();
  void roll_back();

  bool busy() const { return _job != nullptr; }
  // Whether a previous core is kept ("回退到上一版本" is offered).
  bool previous_available() const;
  // The core file a connect would use now (the about page's "核心文件：" line); "" when none.
  QString core_file() const;

  // Tests and screenshots.
  QDialog* missing_dialog() const { return _missing; }
  QDialog* progress_dialog() const { return _dialog; }
  QProgressBar* progress_bar() const { return _bar; }
  QLabel* progress_status() const { return _status; }
  CoreJob* job() const { return _job.get(); }
  // Tests: instead of the file dialog, "选择已有文件…" takes this file.
  void _set_chosen_file_for_tests(const QString& file) { _chosen_for_tests = file; }
  // Tests: the program folder the jobs install into (the window's engine may look elsewhere than
  // beside the test executable).
  void _set_program_dir_for_tests(const std::filesystem::path& dir) { _program_dir_for_tests = dir; }

 signals:
  // A core was installed (or rolled back). `go_on`: the connect that found no core goes on.
  void core_installed(bool go_on);
  // A job started (true) or ended (false): the about page disables its buttons meanwhile.
  void busy_changed(bool busy);

 private:
  void _start(CoreJob::Kind kind, bool go_on, const std::optional<coremgr::CoreRelease>& release = {},
              const QString& file = {});
  void _show_progress(const QString& heading);
  void _on_progress(qint64 done, qint64 total);
  void _on_done(bool ok, const QString& message);
  void _choose_file();
  void _open_core_folder();

  QWidget* _window;
  std::function<coremgr::CoreContext()> _context;
  std::unique_ptr<CoreJob> _job;
  bool _go_on = false;
  QPointer<QDialog> _missing;
  QPointer<QDialog> _dialog;
  QPointer<QProgressBar> _bar;
  QPointer<QLabel> _status;
  QElapsedTimer _since_start;
  QString _chosen_for_tests;
  std::filesystem::path _program_dir_for_tests;
  coremgr::CoreContext _ctx() const;
};

}  // namespace orvane
