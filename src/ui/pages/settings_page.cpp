#include "ui/pages/settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>

#include "log/app_logger.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/script_launch.h"
#include "store/config_store.h"
#include "ui/main_window.h"

namespace orvane {

namespace {

struct BoolItem {
  const char* key;
  const char* text;  // empty: built at run time
  bool fallback;
};
// The boolean settings in the order shown; "autostart" and "theme" sit among them but are no
// booleans of the profile. An empty text is the platform's (sys_proxy) or the program's name's.
const BoolItem BOXES[] = {
    {"sys_proxy", "", true},
    {"tun_mode", "TUN 全局模式（需以管理员身份运行）", false},
    {"game_mode", "游戏加速模式（优先 UDP 低延迟节点，缩短自动测速间隔）", false},
    {"auto_connect", "打开软件后自动连接", false},
    {"auto_restart_core", "核心异常时自动重连", true},
    {"autostart", "", false},
    {"silent_start", "静默启动（启动时不弹窗，直接最小化）", false},
    {"close_to_tray", "关闭窗口时最小化到系统托盘", true},
    {"theme", "使用深色主题", false},
};
constexpr const char* STORED_BOOLS[] = {"sys_proxy",    "tun_mode",      "game_mode",        "auto_connect",
                                        "silent_start", "close_to_tray", "auto_restart_core"};

// The system proxy box names the proxy setting of the platform it changes.
QString sys_proxy_text() {
  return QLatin1String(host_platform()) == QLatin1String("windows")
             ? QStringLiteral("启动时自动设置 Windows 系统代理")
             : QStringLiteral("启动时自动设置系统代理（GNOME 网络代理）");
}

bool setting_bool(const Json& settings, const char* key, bool fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A combo box on the item whose value equals the stored number; a value that is not a whole
// number counts as `fallback`, a number that matches no item leaves the first item.
void choose(QComboBox* box, const Json& settings, const char* key, int fallback) {
  const auto it = settings.find(key);
  long long value = fallback;
  if (it != settings.end() && it->is_number_integer()) {
    value = it->get<long long>();
  } else if (it != settings.end() && it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= -1e15 && d <= 1e15 && d == static_cast<double>(static_cast<long long>(d)))
      value = static_cast<long long>(d);
  }
  box->setCurrentIndex(0);
  for (int i = 0; i < box->count(); ++i)
    if (box->itemData(i).toLongLong() == value) box->setCurrentIndex(i);
}

// The port field's text as a port: a decimal whole number (sign allowed) from 1 to 65535.
std::optional<int> parse_port(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok, 10);
  if (!ok || value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

bool _autostart_enabled() {
  const Result<bool> on = autostart_enabled();
  return on.ok() && *on;
}

void _set_autostart(bool on, const std::function<void(const QString&)>& log) {
  const std::filesystem::path exe = path_from_utf8(QCoreApplication::applicationFilePath().toStdString());
  if (const Status done = set_autostart(on, exe); !done && log)
    log(QStringLiteral("开机自启设置失败：") + QString::fromStdString(done.error()));
}

SettingsPage::SettingsPage(Store& store, QWidget* parent) : TitledPage(store, QStringLiteral("设置"), parent) {
  body()->setSpacing(12);
  const Json& settings = store.settings();

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("Card"));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(20, 18, 20, 18);
  col->setSpacing(12);

  for (const BoolItem& item : BOXES) {
    const QString key = QLatin1String(item.key);
    const QString text = *item.text                          ? QString::fromUtf8(item.text)
                         : key == QLatin1String("sys_proxy") ? sys_proxy_text()
                                                             : QStringLiteral("开机自动启动") + APP_NAME;
    auto* box = new QCheckBox(text, card);
    if (key == QLatin1String("autostart"))
      box->setChecked(_autostart_enabled());
    else if (key == QLatin1String("theme"))
      box->setChecked(settings.value("theme", Json("light")) == Json("dark"));
    else
      box->setChecked(setting_bool(settings, item.key, item.fallback));
    col->addWidget(box);
    _boxes.insert(key, box);
  }
  connect(_boxes.value(QStringLiteral("theme")), &QCheckBox::toggled, this, &SettingsPage::_toggle_theme);

  auto* port_row = new QHBoxLayout;
  port_row->addWidget(new QLabel(QStringLiteral("本地代理端口"), card));
  _port = new QLineEdit(card);
  _port->setMaximumWidth(110);
  _port->setText(QString::number(port_setting(settings, "mixed_port")));
  port_row->addWidget(_port);
  port_row->addStretch();
  col->addLayout(port_row);

  auto* sub_row = new QHBoxLayout;
  auto* sub_box = new QCheckBox(QStringLiteral("订阅自动更新"), card);
  sub_box->setChecked(setting_bool(settings, "sub_auto_update", false));
  _boxes.insert(QStringLiteral("sub_auto_update"), sub_box);
  sub_row->addWidget(sub_box);
  sub_row->addSpacing(12);
  _interval = new QComboBox(card);
  _interval->addItem(QStringLiteral("每 1 小时"), 1);
  _interval->addItem(QStringLiteral("每 6 小时"), 6);
  _interval->addItem(QStringLiteral("每 12 小时"), 12);
  _interval->addItem(QStringLiteral("每天"), 24);
  choose(_interval, settings, "sub_interval_h", 6);
  sub_row->addWidget(_interval);
  sub_row->addStretch();
  col->addLayout(sub_row);

  auto* log_row = new QHBoxLayout;
  log_row->addWidget(new QLabel(QStringLiteral("日志自动保留"), card));
  _keep = new QComboBox(card);
  _keep->addItem(QStringLiteral("3 天"), 3);
  _keep->addItem(QStringLiteral("7 天"), 7);
  _keep->addItem(QStringLiteral("15 天"), 15);
  _keep->addItem(QStringLiteral("30 天"), 30);
  _keep->addItem(QStringLiteral("永久保留"), 0);
  choose(_keep, settings, "log_keep_days", 7);
  log_row->addWidget(_keep);
  auto* log_note = new QLabel(QStringLiteral("（过期自动清理，也可在“日志”页手动导出/清理）"), card);
  log_note->setObjectName(QStringLiteral("Muted"));
  log_row->addWidget(log_note);
  log_row->addStretch();
  col->addLayout(log_row);

  // The core manager's only setting: a prefix such as download mirrors offer, put before the
  // core's download address.
  auto* prefix_row = new QHBoxLayout;
  prefix_row->addWidget(new QLabel(QStringLiteral("核心下载加速前缀"), card));
  _core_prefix = new QLineEdit(card);
  _core_prefix->setPlaceholderText(QStringLiteral("可选，例如 https://mirror.example/"));
  _core_prefix->setMinimumWidth(320);
  if (const auto it = settings.find("core_download_prefix"); it != settings.end() && it->is_string())
    _core_prefix->setText(QString::fromStdString(it->get<std::string>()));
  prefix_row->addWidget(_core_prefix);
  prefix_row->addStretch();
  col->addLayout(prefix_row);

  _save = new QPushButton(QStringLiteral("保存设置"), card);
  _save->setObjectName(QStringLiteral("Primary"));
  connect(_save, &QPushButton::clicked, this, &SettingsPage::_save_settings);
  col->addWidget(_save, 0, Qt::AlignLeft);

  body()->addWidget(card);
  body()->addStretch();
}

void SettingsPage::_save_settings() {
  // A port outside 1–65535 could never be listened on: refuse the save and say why, so the
  // user's other changes are still in the page to save once the port is fixed.
  const std::optional<int> port = parse_port(_port->text());
  if (!port) {
    emit toast(QStringLiteral("端口需为 1–65535 之间的整数"));
    return;
  }
  const QString prefix = _core_prefix->text().trimmed();
  if (!prefix.isEmpty() && !prefix.startsWith(QLatin1String("https://"))) {
    emit toast(QStringLiteral("核心下载加速前缀需以 https:// 开头"));
    return;
  }
  Json& settings = store().settings();
  for (const char* key : STORED_BOOLS) settings[key] = _boxes.value(QLatin1String(key))->isChecked();

  settings["sub_auto_update"] = _boxes.value(QStringLiteral("sub_auto_update"))->isChecked();
  settings["sub_interval_h"] = _interval->currentData().toInt();
  emit sub_timer_changed();

  const int keep = _keep->currentData().toInt();
  settings["log_keep_days"] = keep;
  app_logger::startup_cleanup(keep);

  settings["mixed_port"] = *port;
  if (prefix.isEmpty())
    settings.erase("core_download_prefix");
  else
    settings["core_download_prefix"] = prefix.toStdString();

  _set_autostart(_boxes.value(QStringLiteral("autostart"))->isChecked(),
                 [this](const QString& text) { emit log(text); });

  if (const Status saved = store().save(); !saved) {
    emit toast(QStringLiteral("保存失败：") + QString::fromStdString(saved.error()));
    return;
  }
  emit toast(QStringLiteral("设置已保存"));
}

void SettingsPage::_toggle_theme(bool dark) {
  const QString name = dark ? QStringLiteral("dark") : QStringLiteral("light");
  emit theme_changed(name);
  store().settings()["theme"] = name.toStdString();
  if (const Status saved = store().save(); !saved)
    emit toast(QStringLiteral("保存失败：") + QString::fromStdString(saved.error()));
}

}  // namespace orvane
