#include "ui/netcheck_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "log/app_logger.h"

namespace orvane {

namespace {
const QString GREY = QStringLiteral("color:#6b7280;");
}

NetCheckDialog::NetCheckDialog(QWidget* parent, int port, bool connected)
    : QDialog(parent), _port(port), _sites(check_sites()) {
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  setWindowTitle(QStringLiteral("一键网络检测"));
  setMinimumWidth(480);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(24, 22, 24, 20);
  lay->setSpacing(14);

  auto* title = new QLabel(QStringLiteral("一键网络检测"), this);
  title->setStyleSheet(QStringLiteral("font-size:18px; font-weight:800;"));
  lay->addWidget(title);
  auto* sub =
      new QLabel(QStringLiteral("通过当前节点访问常用网站，验证代理是否真正可用（含 Google / YouTube）。"), this);
  sub->setObjectName(QStringLiteral("Muted"));
  sub->setWordWrap(true);
  lay->addWidget(sub);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("CardSoft"));
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(16, 14, 16, 14);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(12);
  int col = 0;
  for (const QString& head : {QStringLiteral("网站"), QStringLiteral("结果"), QStringLiteral("耗时")}) {
    auto* h = new QLabel(head, card);
    h->setStyleSheet(QStringLiteral("font-weight:700; color:#6b7280;"));
    grid->addWidget(h, 0, col++);
  }
  int r = 1;
  for (const CheckSite& site : _sites) {
    grid->addWidget(new QLabel(site.label, card), r, 0);
    auto* result = new QLabel(QStringLiteral("等待检测…"), card);
    result->setObjectName(QStringLiteral("Muted"));
    auto* time = new QLabel(QStringLiteral("—"), card);
    time->setObjectName(QStringLiteral("Muted"));
    grid->addWidget(result, r, 1);
    grid->addWidget(time, r, 2);
    _rows.insert(site.label, qMakePair(result, time));
    ++r;
  }
  grid->setColumnStretch(0, 2);
  grid->setColumnStretch(1, 2);
  grid->setColumnStretch(2, 1);
  lay->addWidget(card);

  _summary = new QLabel(this);
  _summary->setWordWrap(true);
  lay->addWidget(_summary);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  _btn_retry = new QPushButton(QStringLiteral("🔄 重新检测"), this);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setObjectName(QStringLiteral("Primary"));
  connect(_btn_retry, &QPushButton::clicked, this, &NetCheckDialog::start);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(_btn_retry);
  buttons->addWidget(close);
  lay->addLayout(buttons);
  for (QPushButton* b : {_btn_retry, close}) b->setCursor(Qt::PointingHandCursor);

  if (connected) {
    QTimer::singleShot(200, this, &NetCheckDialog::start);
    return;
  }
  _summary->setText(QStringLiteral("⚠ 当前未连接，请先在仪表盘打开连接开关后再检测。"));
  _summary->setStyleSheet(QStringLiteral("color:#f79009; font-weight:700;"));
  _btn_retry->setEnabled(false);
  for (const auto& row : _rows) {
    row.first->setText(QStringLiteral("未连接"));
    row.first->setStyleSheet(QStringLiteral("color:#98a2b3;"));
  }
}

NetCheckDialog::~NetCheckDialog() {
  // A check still running ends with the dialog: its results would have nowhere to go.
  delete _worker.data();
}

void NetCheckDialog::start() {
  if (running()) return;
  _btn_retry->setEnabled(false);
  _summary->setText(QStringLiteral("正在检测，请稍候…"));
  _summary->setStyleSheet(GREY);
  for (const auto& row : _rows) {
    row.first->setText(QStringLiteral("检测中…"));
    row.first->setStyleSheet(GREY);
    row.second->setText(QStringLiteral("—"));
    row.second->setStyleSheet(GREY);
  }
  if (_worker) _worker->deleteLater();
  _worker = new CheckWorker(_port, this);
  _worker->set_sites(_sites);
  connect(_worker, &CheckWorker::row, this, &NetCheckDialog::_on_row);
  connect(_worker, &CheckWorker::finished_all, this, &NetCheckDialog::_on_done);
  _worker->start();
}

void NetCheckDialog::_on_row(const QString& label, bool ok, int status, int ms) {
  if (!_rows.contains(label)) return;
  auto [result, time] = _rows.value(label);
  if (ok) {
    result->setText(QStringLiteral("✓ 可访问（HTTP %1）").arg(status));
    result->setStyleSheet(QStringLiteral("color:#12b76a; font-weight:700;"));
    time->setText(QStringLiteral("%1 ms").arg(ms));
    time->setStyleSheet(QStringLiteral("color:#12b76a;"));
  } else {
    result->setText(QStringLiteral("✗ 无法访问"));
    result->setStyleSheet(QStringLiteral("color:#e5484d; font-weight:700;"));
    time->setText(QStringLiteral("超时"));
    time->setStyleSheet(QStringLiteral("color:#e5484d;"));
  }
}

void NetCheckDialog::_on_done(int k, int n) {
  _btn_retry->setEnabled(true);
  if (k == n)
    app_logger::ok(QStringLiteral("一键网络检测：全部 %1 项通过").arg(n));
  else
    app_logger::warn(QStringLiteral("一键网络检测：仅 %1/%2 项通过").arg(k).arg(n));
  if (k == n) {
    _summary->setText(QStringLiteral("✅ 全部 %1 项通过，网络工作正常。").arg(n));
    _summary->setStyleSheet(QStringLiteral("color:#12b76a; font-weight:700;"));
  } else if (k == n - 1) {
    _summary->setText(QStringLiteral("⚠ %1/%2 项通过，个别站点波动，可尝试切换节点。").arg(k).arg(n));
    _summary->setStyleSheet(QStringLiteral("color:#f79009; font-weight:700;"));
  } else {
    _summary->setText(QStringLiteral("❌ 仅 %1/%2 项通过，当前节点可能不可用，请切换节点或更换订阅。").arg(k).arg(n));
    _summary->setStyleSheet(QStringLiteral("color:#e5484d; font-weight:700;"));
  }
  emit done(k, n);
}

}  // namespace orvane
