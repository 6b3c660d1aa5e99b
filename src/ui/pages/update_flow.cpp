#include "ui/pages/update_flow.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/main_window.h"
#include "ui/format.h"
#include "ui/message_boxes.h"
#include "update/update_script.h"

namespace orvane {

UpdateFlow::UpdateFlow(QWidget* window, std::function<QString()> base, QObject* parent)
    : QObject(parent), _window(window), _base(std::move(base)) {}

namespace {

// Cancels `thread` and waits up to `wait_ms` for it. One that still runs is let go instead of being
// destroyed: it deletes itself when it ends (its signals to the owner die with the owner).
template <class T>
void stop_thread(std::unique_ptr<T>& thread, int wait_ms) {
  if (!thread) return;
  thread->cancel();
  if (thread->wait(static_cast<unsigned long>(wait_ms))) {
    thread.reset();
    return;
  }
  T* running = thread.release();
  QObject::connect(running, &QThread::finished, running, &QObject::deleteLater);
  // It may have ended between the wait and the connection.
  if (running->isFinished()) running->deleteLater();
}

}  // namespace

UpdateFlow::~UpdateFlow() {
  // Both are told first, so that they end side by side.
  if (_check) _check->cancel();
  if (_download) _download->cancel();
  stop_thread(_check, THREAD_WAIT_MS);
  stop_thread(_download, THREAD_WAIT_MS);
}

void UpdateFlow::_check_update() {
  if (checking()) return;
  if (downloading() && _dialog) {  // one package download at a time: show the one that runs
    _dialog->show();
    _dialog->raise();
    return;
  }
  emit checking_changed(true);
  _check_base = _base ? _base() : updater::BASE();
  stop_thread(_check, THREAD_WAIT_MS);  // the last one has ended: only its object goes
  _check = std::make_unique<updater::CheckThread>(_check_base);
  connect(_check.get(), &updater::CheckThread::ok, this, &UpdateFlow::_on_manifest);
  connect(_check.get(), &updater::CheckThread::fail, this, &UpdateFlow::_on_check_failed);
  _check->start();
}

void UpdateFlow::_on_check_failed(const QString& message) {
  emit checking_changed(false);
  msg_box(_window, QStringLiteral("检查更新"), message, QStringLiteral("error"));
}

void UpdateFlow::_on_manifest(const QVariantMap& manifest) {
  emit checking_changed(false);
  const updater::Offer offer = updater::read_offer(manifest, APP_VER, _check_base);
  if (offer.version.isEmpty() || !updater::is_newer(offer.version, APP_VER)) {
    msg_box(_window, QStringLiteral("检查更新"), QStringLiteral("当前已是最新版本（v%1）。").arg(APP_VER),
            QStringLiteral("success"));
    return;
  }
  const QString size_text = offer.size > 0 ? QStringLiteral("（%1 MB）").arg(fmt_mb(offer.size)) : QString();
  const QString notes = QStringLiteral("\n\n更新内容：\n") + offer.notes;
  if (offer.mandatory) {
    force_update_box(_window, QStringLiteral("必须更新"),
                     QStringLiteral("当前版本过低，必须更新到 v%1 才能继续使用。").arg(offer.version) + notes);
  } else if (!confirm_box(
                 _window, QStringLiteral("发现新版本"),
                 QStringLiteral("发现新版本 v%1%2，是否立即下载并更新？").arg(offer.version, size_text) + notes,
                 QStringLiteral("立即更新"), QStringLiteral("稍后再说"))) {
    return;
  }
  if (offer.url.isEmpty()) return;
  _download_update(offer.url, offer.size, offer.sha256);
}

void UpdateFlow::_download_update(const QString& url, qint64 size, const QString& sha256) {
  if (downloading()) return;
  if (_dialog) _dialog->deleteLater();
  auto* dlg = new QDialog(_window);
  dlg->setWindowTitle(QStringLiteral("下载更新"));
  dlg->setWindowFlags(dlg->windowFlags() & ~Qt::WindowContextHelpButtonHint);
  dlg->setModal(false);
  dlg->setFixedSize(440, 210);
  auto* lay = new QVBoxLayout(dlg);
  lay->setContentsMargins(28, 24, 28, 24);
  lay->setSpacing(14);
  auto* heading = new QLabel(QStringLiteral("正在下载新版本…"), dlg);
  heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
  auto* bar = new QProgressBar(dlg);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setStyleSheet(QLatin1String(PROGRESS_BAR_STYLE));
  auto* status = new QLabel(QStringLiteral("准备下载…"), dlg);
  status->setObjectName(QStringLiteral("Muted"));
  lay->addWidget(heading);
  lay->addWidget(bar);
  lay->addWidget(status);
  lay->addStretch();
  _dialog = dlg;
  _bar = bar;
  _status = status;
  dlg->show();

  stop_thread(_download, THREAD_WAIT_MS);  // the last one has ended: only its object goes
  _sha256 = sha256;
  _download = std::make_unique<updater::DownloadThread>(url, size, sha256);
  connect(_download.get(), &updater::DownloadThread::progress, this, &UpdateFlow::_on_progress);
  connect(_download.get(), &updater::DownloadThread::failed, this, &UpdateFlow::_on_download_failed);
  connect(_download.get(), &updater::DownloadThread::finished_ok, this, &UpdateFlow::_on_downloaded);
  _download->start();
}

void UpdateFlow::_on_progress(int percent, qint64 done, qint64 total) {
  if (_bar) _bar->setValue(percent);
  if (!_status) return;
  _status->setText(total > 0 ? QStringLiteral("已下载 %1 / %2 MB（%3%）").arg(fmt_mb(done), fmt_mb(total)).arg(percent)
                             : QStringLiteral("已下载 %1 MB（%2%）").arg(fmt_mb(done)).arg(percent));
}

void UpdateFlow::_on_download_failed(const QString& message) {
  if (_dialog) _dialog->reject();
  msg_box(_window, QStringLiteral("下载更新"), message, QStringLiteral("error"));
}

void UpdateFlow::_on_downloaded(const QString& path) {
  if (_dialog) _dialog->accept();
  if (!confirm_box(_window, QStringLiteral("下载完成"),
                   QStringLiteral("新版本已下载完成。\n点击“立即重启”将关闭软件、自动替换文件并重新启动。"),
                   QStringLiteral("立即重启"), QStringLiteral("稍后再说"))) {
    msg_box(_window, QStringLiteral("已暂存"), QStringLiteral("安装包已暂存，可稍后重新检查更新。"),
            QStringLiteral("info"));
    return;
  }
  // The package at rest and the installation are checked and the script written while the
  // program still runs normally: a refusal leaves everything as it was.
  const auto script = updater::prepare_update(path, _sha256);
  if (!script) {
    msg_box(_window, QStringLiteral("更新失败"),
            QStringLiteral("无法启动更新程序：") + QString::fromStdString(script.error()), QStringLiteral("error"));
    return;
  }
  // Nothing of ours may still run or hold the system proxy when the script takes over.
  const bool stopped = static_cast<bool>(_hand_over);
  if (_hand_over) _hand_over();
  if (const Status started = updater::start_update(*script); !started) {
    msg_box(_window, QStringLiteral("更新失败"),
            QStringLiteral("无法启动更新程序：") + QString::fromStdString(started.error()) +
                (stopped ? QStringLiteral("\n核心已停止，程序将退出，请重新打开后再试。") : QString()),
            QStringLiteral("error"));
    if (!stopped) return;
  }
  emit quit_requested();
}

}  // namespace orvane
