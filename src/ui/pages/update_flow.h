#pragma once
// The in-app update as the user sees it: the manifest check, the questions, the download dialog
// with its progress and the hand-over to the installer script. The page only shows the button;
// this object owns the threads and the dialog. UI thread only.
//
// Hand-over ("立即重启"): the package is checked again and the script written; then the window's
// hand-over hook stops everything that could hold the quit (workers, the core, with the system
// proxy released) before the script starts; then the program quits. The script itself waits for
// the program's process to end before it ends anything.
//
// The threads are cancelled and waited for with a bound; one still running after that is never
// destroyed: it is let go and deletes itself when it ends.
#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QString>
#include <functional>
#include <memory>

#include "update/updater.h"

namespace orvane {

class UpdateFlow : public QObject {
  Q_OBJECT
 public:
  // `window` owns the dialogs; `base` gives the update server's base address when a check starts.
  UpdateFlow(QWidget* window, std::function<QString()> base, QObject* parent = nullptr);
  ~UpdateFlow() override;

  // How long the end of this object waits for each thread after cancelling it.
  static constexpr int THREAD_WAIT_MS = 5000;

  // Runs right before the installer script starts: stops what holds the quit, the core, and
  // releases the system proxy (the window sets it). After it the program quits whatever happens.
  void set_hand_over(std::function<void()> hook) { _hand_over = std::move(hook); }

  // The button's handler: starts the manifest check (a check already running is left to finish;
  // while a package downloads its dialog is brought back instead).
  void _check_update();
  // Opens the download dialog and starts the download.
  void _download_update(const QString& url, qint64 size, const QString& sha256);

  bool checking() const { return _check != nullptr && _check->isRunning(); }
  bool downloading() const { return _download != nullptr && _download->isRunning(); }
  QDialog* download_dialog() const { return _dialog; }
  QProgressBar* download_bar() const { return _bar; }
  QLabel* download_status() const { return _status; }

 signals:
  // The check started (true) or answered (false): the page disables its button meanwhile.
  void checking_changed(bool running);
  // The installer script runs: the application must quit now, through its normal quit.
  void quit_requested();

 private:
  void _on_manifest(const QVariantMap& manifest);
  void _on_check_failed(const QString& message);
  void _on_progress(int percent, qint64 done, qint64 total);
  void _on_download_failed(const QString& message);
  void _on_downloaded(const QString& path);

  QWidget* _window;
  std::function<QString()> _base;
  std::function<void()> _hand_over;
  QString _check_base;
  QString _sha256;  // of the package being downloaded, checked again before the hand-over
  std::unique_ptr<updater::CheckThread> _check;
  std::unique_ptr<updater::DownloadThread> _download;
  QPointer<QDialog> _dialog;
  QPointer<QProgressBar> _bar;
  QPointer<QLabel> _status;
};

}  // namespace orvane
