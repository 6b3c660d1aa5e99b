/*
 * Takes the user from a missing or outdated core to an installed one: the dialogs live here, the
 * work runs in a CoreJob. Downloads, file installs, update checks and rollbacks all go through
 * _start, which fills the single job slot _job; the job's signals then feed the progress dialog
 * and at last _on_done, which empties the slot. A check that finds a newer release starts a second
 * job from there. The go-on flag travels from _start to core_installed and tells listeners whether
 * a waiting connect should continue.
 */
#include "ui/coremgr/core_flow.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "common/paths.h"
#include "engine/core_path.h"
#include "log/app_logger.h"
#include "platform/files.h"
#include "ui/format.h"
#include "ui/message_boxes.h"

namespace orvane {

namespace {

QString text_of(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

CoreFlow::CoreFlow(QWidget* window, std::function<coremgr::CoreContext()> context, QObject* parent)
    : QObject(parent), _window(window), _context(std::move(context)) {}

CoreFlow::~CoreFlow() {
  // The job's destructor cancels and waits (bounded); its queued signals die with this object.
  if (_job) disconnect(_job.get(), nullptr, this, nullptr);
}

// Asks for the context anew on each call, so a job or a query works with the state of that moment;
// a program folder set by a test replaces the real one.
coremgr::CoreContext CoreFlow::_ctx() const {
  coremgr::CoreContext ctx = _context();
  if (!_program_dir_for_tests.empty()) ctx.program_dir = _program_dir_for_tests;
  return ctx;
}

bool CoreFlow::previous_available() const { return coremgr::has_previous_core(_ctx()); }

QString CoreFlow::core_file() const { return qstring_from_path(core_file_in_use(_ctx().program_dir)); }

// Shows at most one such dialog: a second request while it is open only brings it to the front.
// The dialog deletes itself on closing, and the choice made in it decides which job starts.
void CoreFlow::ask_for_core() {
  if (_missing) {
    _missing->raise();
    _missing->activateWindow();
    return;
  }
  auto* dlg = new QDialog(_window);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setObjectName(QStringLiteral("CoreMissingDialog"));
  dlg->setWindowTitle(QStringLiteral("未找到 sing-box 核心"));
  dlg->setWindowFlags(dlg->windowFlags() & ~Qt::WindowContextHelpButtonHint);
  dlg->setMinimumWidth(500);
  auto* lay = new QVBoxLayout(dlg);
  lay->setContentsMargins(28, 24, 28, 24);
  lay->setSpacing(14);
  auto* heading = new QLabel(QStringLiteral("未找到 sing-box 核心"), dlg);
  heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
  const coremgr::CoreContext ctx = _ctx();
  auto* body = new QLabel(QStringLiteral("连接需要 sing-box 核心程序（%1），本机还没有。\n"
                                         "可以自动下载适用于本机的官方版本（下载后校验 SHA-256 和版本），"
                                         "也可以选择已有的核心文件。")
                              .arg(QString::fromLatin1(core_exe_name())),
                          dlg);
  body->setObjectName(QStringLiteral("Muted"));
  body->setWordWrap(true);
  auto* folder = new QLabel(
      QStringLiteral("核心文件夹：") + QDir::toNativeSeparators(qstring_from_path(coremgr::install_dir(ctx))), dlg);
  folder->setObjectName(QStringLiteral("Muted"));
  folder->setWordWrap(true);
  folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* download = new QPushButton(QStringLiteral("自动下载（推荐）"), dlg);
  download->setObjectName(QStringLiteral("Primary"));
  download->setDefault(true);
  auto* choose = new QPushButton(QStringLiteral("选择已有文件…"), dlg);
  auto* open = new QPushButton(QStringLiteral("打开核心文件夹"), dlg);
  for (auto* b : {download, choose, open}) b->setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout;
  row->addWidget(open);
  row->addStretch();
  row->addWidget(choose);
  row->addWidget(download);
  lay->addWidget(heading);
  lay->addWidget(body);
  lay->addWidget(folder);
  lay->addStretch();
  lay->addLayout(row);
  _missing = dlg;

  // Both installing choices close this dialog first and pass go_on as true, because the question
  // came up on the way to a connection that can continue once the core is there.
  connect(download, &QPushButton::clicked, this, [this, dlg] {
    dlg->accept();
    _start(CoreJob::Kind::install_newest, true);
  });
  connect(choose, &QPushButton::clicked, this, [this, dlg] {
    dlg->accept();
    _choose_file();
  });
  // Unlike the other two buttons, this one leaves the dialog open, so the user can look into the
  // folder and still choose.
  connect(open, &QPushButton::clicked, this, &CoreFlow::_open_core_folder);
  // open() returns at once and blocks only the parent window; the answer arrives through the
  // connections above.
  dlg->open();
}

// A path preset by a test skips the file dialog. An empty path means the user cancelled, and then
// no job starts.
void CoreFlow::_choose_file() {
  QString file = _chosen_for_tests;
  if (file.isEmpty())
    file = QFileDialog::getOpenFileName(_window, QStringLiteral("选择 sing-box 核心"), QDir::homePath(),
                                        QStringLiteral("sing-box 核心 (sing-box*);;所有文件 (*)"));
  if (file.isEmpty()) return;
  _start(CoreJob::Kind::install_file, true, std::nullopt, file);
}

void CoreFlow::_open_core_folder() {
  // The folder is prepared before it is opened, since on a first run it may not exist yet; a
  // failure there does not stop the attempt to open it.
  const auto dir = coremgr::install_dir(_ctx());
  (void)make_private_dir(dir);
  QDesktopServices::openUrl(QUrl::fromLocalFile(qstring_from_path(dir)));
}

// While a job runs, a click starts nothing and at most raises the progress dialog; a check or a
// rollback has no such dialog.
void CoreFlow::check_update() {
  if (_job) {
    if (_dialog) _dialog->raise();
    return;
  }
  _start(CoreJob::Kind::find, false);
}

// The slot is tested before the question so that a busy flow does not ask in vain; _start tests it
// again in case a job began while the question was open.
void CoreFlow::roll_back() {
  if (_job) return;
  if (!confirm_box(_window, QStringLiteral("回退核心"),
                   QStringLiteral("将换回上一版本的 sing-box 核心，当前核心会保留，可以再次切换回来。是否继续？"),
                   QStringLiteral("回退"), QStringLiteral("取消")))
    return;
  _start(CoreJob::Kind::rollback, false);
}

// A filled _job means busy, and a further call returns without effect. The release or file is set,
// the signals are connected and the progress dialog exists before the thread starts, so the job's
// first line already finds its receivers.
void CoreFlow::_start(CoreJob::Kind kind, bool go_on, const std::optional<coremgr::CoreRelease>& release,
                      const QString& file) {
  if (_job) return;
  _go_on = go_on;
  _job = std::make_unique<CoreJob>(kind, _ctx());
  if (release) _job->set_release(*release);
  if (!file.isEmpty()) _job->set_file(path_from_qstring(file));
  // Each step goes to the event log (the missing digest included); before the bytes flow, the
  // dialog's status line shows it too.
  connect(_job.get(), &CoreJob::line, this, [this](const QString& text) {
    app_logger::info(QStringLiteral("[核心管理] ") + text);
    if (_status && _bar && _bar->value() == 0) _status->setText(text);
  });
  connect(_job.get(), &CoreJob::progress, this, &CoreFlow::_on_progress);
  connect(_job.get(), &CoreJob::done, this, &CoreFlow::_on_done);
  if (kind == CoreJob::Kind::install_newest || kind == CoreJob::Kind::install_release)
    _show_progress(QStringLiteral("正在下载 sing-box 核心…"));
  emit busy_changed(true);
  _since_start.start();
  _job->start();
}

void CoreFlow::_show_progress(const QString& heading_text) {
  if (_dialog) _dialog->deleteLater();
  auto* dlg = new QDialog(_window);
  dlg->setObjectName(QStringLiteral("CoreDownloadDialog"));
  dlg->setWindowTitle(QStringLiteral("下载核心"));
  dlg->setWindowFlags(dlg->windowFlags() & ~Qt::WindowContextHelpButtonHint);
  dlg->setModal(false);
  dlg->setFixedSize(460, 230);
  auto* lay = new QVBoxLayout(dlg);
  lay->setContentsMargins(28, 24, 28, 24);
  lay->setSpacing(14);
  auto* heading = new QLabel(heading_text, dlg);
  heading->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700;"));
  auto* bar = new QProgressBar(dlg);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setStyleSheet(QLatin1String(PROGRESS_BAR_STYLE));
  auto* status = new QLabel(QStringLiteral("正在获取发布信息…"), dlg);
  status->setObjectName(QStringLiteral("Muted"));
  auto* cancel = new QPushButton(QStringLiteral("取消"), dlg);
  cancel->setCursor(Qt::PointingHandCursor);
  // Cancelling only asks the job to end; the dialog stays until the job reports back and _on_done
  // closes it.
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (_job) _job->cancel();
  });
  // Closing the dialog cancels too: a download nobody watches is not wanted here.
  connect(dlg, &QDialog::rejected, this, [this] {
    if (_job) _job->cancel();
  });
  lay->addWidget(heading);
  lay->addWidget(bar);
  lay->addWidget(status);
  lay->addStretch();
  lay->addWidget(cancel, 0, Qt::AlignRight);
  _dialog = dlg;
  _bar = bar;
  _status = status;
  dlg->show();
}

// The speed is the average since the job started, so time spent before the first byte lowers it;
// the floor of 1 ms avoids a division by zero. For example, 15728640 of 62914560 bytes after 5000
// ms give 3.0 MB/s and 25 percent. Without a known total the bar stays where it is and only the
// amount and speed are shown.
void CoreFlow::_on_progress(qint64 done, qint64 total) {
  const double seconds = std::max<qint64>(1, _since_start.elapsed()) / 1000.0;
  const QString speed = QStringLiteral("%1 MB/s").arg(static_cast<double>(done) / 1048576.0 / seconds, 0, 'f', 1);
  if (total > 0) {
    const int percent = static_cast<int>(std::min<qint64>(100, done * 100 / total));
    if (_bar) _bar->setValue(percent);
    if (_status)
      _status->setText(
          QStringLiteral("已下载 %1 / %2 MB（%3%）  ·  %4").arg(fmt_mb(done), fmt_mb(total)).arg(percent).arg(speed));
  } else if (_status) {
    _status->setText(QStringLiteral("已下载 %1 MB  ·  %2").arg(fmt_mb(done), speed));
  }
}

void CoreFlow::_on_done(bool ok, const QString& message) {
  // The job has emitted its last signal; it ends right after.
  std::unique_ptr<CoreJob> job = std::move(_job);
  job->wait(5000);
  if (_dialog) {
    // Closing a dialog emits rejected, which is wired to cancel, so the connection is cut before
    // close().
    _dialog->disconnect(this);
    _dialog->close();
    _dialog->deleteLater();
  }
  emit busy_changed(false);
  // Copied and cleared before anything else can start a job, because _start writes the flag anew.
  const bool go_on = _go_on;
  _go_on = false;

  if (job->kind() == CoreJob::Kind::find) {
    if (!ok) {
      msg_box(_window, QStringLiteral("检查核心更新"), message, QStringLiteral("error"));
      return;
    }
    // Relies on a successful check having set a release; the same holds for installed() after a
    // successful install or rollback below.
    const coremgr::CoreRelease release = *job->release();
    const auto& current = job->current();
    // A current core newer than the offered release also counts as up to date, so this path never
    // offers a downgrade.
    if (current && current->number >= release.version.number) {
      msg_box(_window, QStringLiteral("检查核心更新"),
              QStringLiteral("当前核心已是适用的最新版本（sing-box %1）。").arg(text_of(current->text())),
              QStringLiteral("success"));
      return;
    }
    const QString size = release.size > 0 ? QStringLiteral("，%1 MB").arg(fmt_mb(release.size)) : QString();
    const QString now = current ? QStringLiteral("当前为 sing-box %1").arg(text_of(current->text()))
                                : QStringLiteral("当前没有可用的核心");
    if (!confirm_box(_window, QStringLiteral("发现核心新版本"),
                     QStringLiteral("可安装 sing-box %1（%2%3）。\n是否立即下载并安装？")
                         .arg(text_of(release.version.text()), now, size),
                     QStringLiteral("立即安装"), QStringLiteral("稍后再说")))
      return;
    // Hands over the release the user just confirmed. The slot is already empty, so this second
    // job is accepted, and no connect waits for it.
    _start(CoreJob::Kind::install_release, false, release);
    return;
  }

  if (!ok) {
    // Cancellation is recognised by its exact text, so this literal must match what the job sends,
    // or the user gets an error box for their own cancel.
    if (message != QLatin1String("已取消"))
      msg_box(_window, job->kind() == CoreJob::Kind::rollback ? QStringLiteral("回退核心") : QStringLiteral("安装核心"),
              message, QStringLiteral("error"));
    return;
  }
  const coremgr::Installed& installed = *job->installed();
  const QString version = text_of(installed.version.text());
  QString body;
  if (installed.staged)
    body = QStringLiteral("sing-box %1 已下载并校验，当前核心正在运行，将在下次连接时替换。").arg(version);
  else if (job->kind() == CoreJob::Kind::rollback)
    body = QStringLiteral("已回退到 sing-box %1。").arg(version);
  else
    body = QStringLiteral("已安装 sing-box %1：\n%2")
               .arg(version, QDir::toNativeSeparators(qstring_from_path(installed.exe)));
  // Sent before the box below, so listeners such as the rollback button are told of the new core
  // first.
  emit core_installed(go_on);
  // A connect that waits goes on by itself; there is no question to answer then.
  if (!go_on) msg_box(_window, QStringLiteral("核心已更新"), body, QStringLiteral("success"));
}

}  // namespace orvane
