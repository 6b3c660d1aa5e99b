#include "ui/pages/about_page.h"

#include <QDir>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtGlobal>

#include "platform/script_launch.h"
#include "store/config_store.h"
#include "ui/main_window.h"
#include "ui/pages/update_flow.h"
#include "update/updater.h"

namespace orvane {

namespace {

const char* const BUTTON_STYLE =
    "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #5b7cff, stop:1 #8b5cf6);"
    " color: #ffffff; border: none; border-radius: 12px; padding: 10px 28px; font-size: 14px; font-weight: 600; }"
    "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #6d8bff, stop:1 #9a6dff); }"
    "QPushButton:disabled { background: #c3cce0; color: #f2f4fa; }";

QLabel* muted(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("Muted"));
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QString platform_text() {
  return QLatin1String(host_platform()) == QLatin1String("windows") ? QStringLiteral("Windows 桌面版")
                                                                    : QStringLiteral("Linux 桌面版");
}

}  // namespace

AboutPage::AboutPage(Store& store, const QString& core_file, QWidget* parent)
    : TitledPage(store, QStringLiteral("关于"), parent), _core_version(QStringLiteral("正在检测…")) {
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("Card"));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(28, 32, 28, 32);
  col->setSpacing(12);
  col->setAlignment(Qt::AlignHCenter);

  if (const QString icon = icon_path(); !icon.isEmpty()) {
    auto* logo = new QLabel(card);
    logo->setPixmap(QIcon(icon).pixmap(72, 72));
    logo->setFixedSize(72, 72);
    col->addWidget(logo, 0, Qt::AlignHCenter);
  }
  auto* name = new QLabel(APP_NAME, card);
  name->setStyleSheet(QStringLiteral("font-size: 26px; font-weight: 800;"));
  col->addWidget(name, 0, Qt::AlignHCenter);
  _version = muted(QStringLiteral("版本 %1  ·  %2").arg(APP_VER, platform_text()), card);
  col->addWidget(_version);
  auto* desc = muted(QStringLiteral("基于开源核心 sing-box 的全协议代理客户端。\n"
                                    "支持：Shadowsocks / VMess / VLESS(+Reality+Vision) / Trojan /\n"
                                    "Hysteria / Hysteria2 / TUIC / WireGuard / SSH / AnyTLS / ShadowTLS /\n"
                                    "标准 HTTP·SOCKS 等主流与新兴协议。"),
                     card);
  desc->setWordWrap(true);
  col->addWidget(desc);
  _core = muted(QString(), card);
  col->addWidget(_core);
  _file = muted(QString(), card);
  _file->setWordWrap(true);
  _file->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(_file);
  set_core_file(core_file);
  _card = col;
  _core_actions_at = col->count();
  col->addSpacing(10);
  _button = new QPushButton(QStringLiteral("检查更新"), card);
  _button->setObjectName(QStringLiteral("UpdateBtn"));
  _button->setMinimumWidth(190);
  _button->setCursor(Qt::PointingHandCursor);
  _button->setStyleSheet(QLatin1String(BUTTON_STYLE));
  col->addWidget(_button, 0, Qt::AlignHCenter);
  if (!updater::updates_available()) {
    // A build without the update signing key cannot tell a genuine package from a forged one.
    _button->setEnabled(false);
    col->addWidget(muted(QStringLiteral("此版本不提供在线更新"), card));
  }

  body()->addStretch();
  body()->addWidget(card);
  body()->addStretch();

  _flow = new UpdateFlow(
      parent ? parent->window() : this, [this] { return updater::base_url(this->store().settings()); }, this);
  connect(_button, &QPushButton::clicked, _flow, &UpdateFlow::_check_update);
  connect(_flow, &UpdateFlow::checking_changed, this, &AboutPage::_set_checking);
  connect(_flow, &UpdateFlow::quit_requested, this, &AboutPage::quit_requested);
  _core->setText(QStringLiteral("核心：%1    界面：Qt %2").arg(_core_version, QString::fromLatin1(qVersion())));
}

void AboutPage::add_core_actions(QWidget* actions) {
  actions->setParent(_card->parentWidget());
  _card->insertWidget(_core_actions_at, actions, 0, Qt::AlignHCenter);
}

QString AboutPage::core_line_text() const { return _core->text(); }
QString AboutPage::version_line_text() const { return _version->text(); }

void AboutPage::set_core_version(const QString& text) {
  _core_version = text.isEmpty() ? QStringLiteral("未找到核心") : text;
  _core->setText(QStringLiteral("核心：%1    界面：Qt %2").arg(_core_version, QString::fromLatin1(qVersion())));
}

void AboutPage::set_core_file(const QString& file) {
  _file->setText(file.isEmpty() ? QString() : QStringLiteral("核心文件：") + QDir::toNativeSeparators(file));
  _file->setVisible(!file.isEmpty());
}

QString AboutPage::core_file_text() const { return _file->text(); }

void AboutPage::_set_checking(bool running) {
  _button->setEnabled(!running);
  _button->setText(running ? QStringLiteral("正在检查…") : QStringLiteral("检查更新"));
}

}  // namespace orvane
