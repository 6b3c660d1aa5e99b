#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <algorithm>
#include <limits>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdint>
#include <limits>

#include "common/paths.h"
#include "engine/core_path.h"
#include "log/app_logger.h"
#include "platform/system_proxy.h"
#include "store/config_store.h"
#include "store/settings.h"
#include "ui/app_frame.h"
#include "ui/bundle_source.h"
#include "ui/coremgr/core_actions.h"
#include "ui/coremgr/core_flow.h"
#include "ui/engine_backend.h"
#include "ui/log_bridge.h"
#include "ui/message_boxes.h"
#include "ui/netcheck_dialog.h"
#include "ui/pages/about_page.h"
#include "ui/pages/dashboard_page.h"
#include "ui/pages/logs_page.h"
#include "ui/pages/nodes_page.h"
#include "ui/pages/rules_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/subs_page.h"
#include "ui/pages/update_flow.h"
#include "ui/subs/sub_refresh.h"
#include "ui/theme.h"
#include "ui/title_bar.h"
#include "ui/widgets/switch_button.h"
#include "ui/widgets/toast.h"
#include "ui/widgets/traffic_chart.h"

namespace orvane {

QString assets_dir() { return QCoreApplication::applicationDirPath(); }

QString icon_path() {
  const QDir dir(assets_dir());
  for (const QString& candidate :
       {dir.filePath(QStringLiteral("assets/app.ico")), dir.filePath(QStringLiteral("app.ico"))})
    if (QFileInfo(candidate).isFile()) return candidate;
  return {};
}

namespace {

struct PageInfo {
  const char* key;
  const char* label;
};
const PageInfo PAGES[] = {{"dash", "◈  仪表盘"}, {"nodes", "◉  节点"},    {"subs", "⟳  订阅"}, {"rules", "⚖  规则"},
                          {"logs", "📄  日志"},   {"settings", "⚙  设置"}, {"about", "ⓘ  关于"}};

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(QStringLiteral("NavSep"));
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  return line;
}

}  // namespace

MainWindow::MainWindow() : MainWindow(Options{}) {}

MainWindow::MainWindow(Options options) : _options(std::move(options)) {
  // Chinese text where the Windows fonts are missing, and the launcher entry the desktop matches.
  theme::install_font_fallbacks();
  QGuiApplication::setDesktopFileName(QStringLiteral("orvane-proxy"));
  setWindowTitle(APP_NAME);
  if (const QString icon = icon_path(); !icon.isEmpty()) setWindowIcon(QIcon(icon));
  resize(1120, 740);
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);

  _store = _options.profile_path.isEmpty() ? std::make_unique<Store>() : std::make_unique<Store>(_options.profile_path);
  std::shared_ptr<CoreBackend> backend = _options.backend ? _options.backend : make_core_backend();
  _subs = new SubsController(*_store, backend, this);
  _control = new ConnectionController(*_store, std::move(backend), this);

  _build_ui();
  _apply_theme(QString::fromStdString(text_setting(_store->settings(), "theme")));

  connect(this, &MainWindow::log, this, [](const QString& text) { app_logger::info(text); });
  app_logger::startup_cleanup(
      static_cast<int>(std::clamp<std::int64_t>(int_setting(_store->settings(), "log_keep_days"),
                                                std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
  // Entries written on any thread reach the logs page on the UI thread, a burst at a time.
  _bridge = new LogBridge(this);
  connect(_bridge, &LogBridge::sig, this, &MainWindow::log_entry);
  connect(this, &MainWindow::log_entry, _logs, &LogsPage::_log_line);
  app_logger::add_listener(this, _bridge->pusher());
  app_logger::info(APP_NAME + QLatin1Char(' ') + APP_VER + QStringLiteral(" 启动"));

  connect(_control, &ConnectionController::state_changed, this, &MainWindow::_set_status);
  connect(_control, &ConnectionController::state_changed, this, &MainWindow::_update_proxy_note);
  // The core manager: a connect that finds no core asks how to get one (instead of only the toast)
  // and goes on once a core is there.
  _core_flow = new CoreFlow(
      this,
      [this] {
        coremgr::CoreContext ctx;
        ctx.settings = _store->settings();
        ctx.proxy_port = _control->mixed_port();  // 0 while not connected
        return ctx;
      },
      this);
  _about->add_core_actions(new CoreActions(*_core_flow));
  connect(_core_flow, &CoreFlow::core_installed, this, [this](bool go_on) {
    _control->request_core_version();
    _about->set_core_file(_core_flow->core_file());
    if (go_on && !_control->connected()) _control->toggle_engine();
  });
  connect(_control, &ConnectionController::toast, this, [this](const QString& text) {
    if (is_core_missing_message(text.toStdString()))
      _core_flow->ask_for_core();
    else
      _toast->show_msg(text);
  });
  connect(_control, &ConnectionController::core_version, _about, &AboutPage::set_core_version);
  _control->request_core_version();

  _setup_tray();

  // Subscriptions: the auto-update timer from the settings, the usage-info tick, and a forced
  // usage refresh shortly after each connect.
  _sub_timer = new QTimer(this);
  connect(_sub_timer, &QTimer::timeout, this, &MainWindow::_refresh_all_subs);
  _restart_sub_timer();
  _info_timer = new QTimer(this);
  _info_timer->setInterval(90000);
  connect(_info_timer, &QTimer::timeout, this, &MainWindow::_tick_sub_info);
  _info_timer->start();
  connect(_control, &ConnectionController::want_info_refresh, this, [this] { _maybe_refresh_info(true); });

  // A profile that exists but cannot be read is kept and never overwritten: say so once the window
  // is up, in the store's own words.
  if (const auto& problem = _store->load_error()) {
    const QString text = QString::fromStdString(*problem);
    QTimer::singleShot(0, this, [this, text] { msg_box(this, APP_NAME, text, QStringLiteral("error")); });
  }

  if (bool_setting(_store->settings(), "auto_connect") && !_store->all_nodes().empty())
    QTimer::singleShot(300, _control, &ConnectionController::toggle_engine);
}

MainWindow::~MainWindow() {
  *_alive = false;
  app_logger::remove_listener(this);
  _stop_workers();
  // Everything that holds the store goes before it: the pages (and their models), then the
  // connection control.
  delete takeCentralWidget();
  delete _control;
  _control = nullptr;
}

void MainWindow::_build_ui() {
  auto* root = new QWidget(this);
  root->setObjectName(QStringLiteral("Root"));
  root->setAttribute(Qt::WA_StyledBackground, true);
  setCentralWidget(root);
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _title_bar = new TitleBar(this);
  _title_bar->setParent(root);
  connect(_title_bar, &TitleBar::minimize_requested, this, &QWidget::showMinimized);
  connect(_title_bar, &TitleBar::close_requested, this, &QWidget::close);
  outer->addWidget(_title_bar);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  body->addWidget(_build_sidebar());
  auto* content = new QVBoxLayout;
  content->setContentsMargins(24, 12, 24, 12);
  content->setSpacing(12);
  _stack = new QStackedWidget(root);
  content->addWidget(_stack, 1);
  body->addLayout(content, 1);
  outer->addLayout(body, 1);

  _dash = new DashboardPage(*_control, _stack);
  _about = new AboutPage(*_store, QString::fromStdU16String(core_exe_path().u16string()), _stack);
  connect(_about, &AboutPage::quit_requested, this, &MainWindow::_real_quit);
  // The update's hand-over: every worker and the core stop (system proxy released) before the
  // installer script starts; the quit that follows has nothing left to wait for.
  _about->flow()->set_hand_over([this] {
    app_logger::info(QStringLiteral("安装更新：停止核心并恢复直连"));
    _stop_workers();
  });
  _nodes = new NodesPage(*_store, *_control, _stack);
  _rules = new RulesPage(
      *_store, [this] { return _rewrite_running_config(); }, _stack);
  _settings = new SettingsPage(*_store, _stack);
  QWidget* pages[] = {_dash,
                      _nodes,
                      _subs_page = new SubsPage(*_store, *_subs, _stack),
                      _rules,
                      _logs = new LogsPage(*_store, _stack),
                      _settings,
                      _about};
  for (int i = 0; i < 7; ++i) {
    _stack->addWidget(pages[i]);
    _page_index.insert(QLatin1String(PAGES[i].key), i);
  }

  _toast = new Toast(root);
  connect(_nodes, &NodesPage::toast, _toast, &Toast::show_msg);
  connect(_subs_page, &SubsPage::toast, _toast, &Toast::show_msg);
  connect(_subs, &SubsController::toast, _toast, &Toast::show_msg);
  // Fresh usage lines change only the usage card: the node rows stay as they are.
  connect(_subs, &SubsController::usage_changed, _nodes, &NodesPage::refresh_info_card);
  connect(_rules, &RulesPage::toast, _toast, [this](const QString& text) { _toast->show_msg(text); });
  connect(_settings, &SettingsPage::toast, _toast, [this](const QString& text) { _toast->show_msg(text); });
  connect(_settings, &SettingsPage::log, this, &MainWindow::_log);
  connect(_settings, &SettingsPage::theme_changed, this, &MainWindow::_apply_theme);
  connect(_settings, &SettingsPage::sub_timer_changed, this, &MainWindow::_restart_sub_timer);
  // The network check opens wherever the dashboard's button leads.
  connect(_nodes, &NodesPage::netcheck_requested, _dash, &DashboardPage::netcheck_requested);
  connect(_dash, &DashboardPage::netcheck_requested, this, &MainWindow::_open_netcheck);
  connect(_logs, &LogsPage::toast, _toast, &Toast::show_msg);
  _logs->set_bundle_source([this] { return bundle_input(_store->data()); });
  connect(_nodes, &NodesPage::subscriptions_requested, this, [this] { _goto(QStringLiteral("subs")); });
  _nodes->refresh_nodes();
  _goto(QStringLiteral("dash"));
  apply_hand_cursors(root);
}

QWidget* MainWindow::_build_sidebar() {
  auto* side = new QWidget;
  side->setObjectName(QStringLiteral("Sidebar"));
  side->setAttribute(Qt::WA_StyledBackground, true);
  side->setFixedWidth(224);
  auto* col = new QVBoxLayout(side);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* brand = new QHBoxLayout;
  brand->setContentsMargins(20, 12, 16, 10);
  brand->setSpacing(10);
  auto* logo = new QLabel(side);
  logo->setFixedSize(38, 38);
  if (const QString icon = icon_path(); !icon.isEmpty()) logo->setPixmap(QIcon(icon).pixmap(38, 38));
  brand->addWidget(logo);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* brand_name = new QLabel(APP_NAME, side);
  brand_name->setObjectName(QStringLiteral("Brand"));
  auto* brand_sub = new QLabel(QStringLiteral("Orvane Proxy"), side);
  brand_sub->setObjectName(QStringLiteral("BrandSub"));
  names->addWidget(brand_name);
  names->addWidget(brand_sub);
  brand->addLayout(names);
  brand->addStretch();
  col->addLayout(brand);
  col->addWidget(separator(side));
  col->addSpacing(10);

  auto* nav = new QVBoxLayout;
  nav->setContentsMargins(12, 0, 12, 0);
  nav->setSpacing(3);
  for (const PageInfo& page : PAGES) {
    const QString key = QLatin1String(page.key);
    auto* button = new QPushButton(QString::fromUtf8(page.label), side);
    button->setObjectName(QStringLiteral("NavBtn"));
    button->setCheckable(true);
    connect(button, &QPushButton::clicked, this, [this, key] { _goto(key); });
    nav->addWidget(button);
    _nav.insert(key, button);
  }
  nav->addStretch();
  col->addLayout(nav, 1);
  col->addWidget(separator(side));

  auto* foot = new QVBoxLayout;
  foot->setContentsMargins(20, 10, 16, 12);
  foot->setSpacing(3);
  _status_dot = new QLabel(QStringLiteral("● 未连接"), side);
  _status_dot->setObjectName(QStringLiteral("Muted"));
  auto* version = new QLabel(QStringLiteral("版本 v") + APP_VER, side);
  version->setObjectName(QStringLiteral("BrandSub"));
  foot->addWidget(_status_dot);
  foot->addWidget(version);
  col->addLayout(foot);
  return side;
}

void MainWindow::_goto(const QString& key) {
  if (!_page_index.contains(key)) return;
  _stack->setCurrentIndex(_page_index.value(key));
  for (auto it = _nav.cbegin(); it != _nav.cend(); ++it) it.value()->setChecked(it.key() == key);
  if (key == QLatin1String("logs")) _logs->_reload_logs();
  if (key == QLatin1String("nodes")) _maybe_refresh_info(true);
}

int MainWindow::local_proxy_port() const {
  // The port the running core listens on: the setting may have been changed (or the core have
  // chosen another port) since the core started.
  if (const int running = _control->mixed_port(); running > 0) return running;
  return static_cast<int>(port_setting(_store->settings(), "mixed_port"));
}

void MainWindow::_open_netcheck() {
  NetCheckDialog dialog(this, local_proxy_port(), _control->connected());
  dialog.exec();
}

void MainWindow::refresh_subs() { _subs_page->refresh_subs(); }

void MainWindow::_refresh_all_subs() { _subs->_refresh_all_subs(); }

void MainWindow::_restart_sub_timer() {
  _sub_timer->stop();
  try {
    const Json& settings = _store->settings();
    if (!setting_value(settings, "sub_auto_update").get<bool>()) return;
    const std::int64_t hours = setting_value(settings, "sub_interval_h").get<std::int64_t>();
    // QTimer counts milliseconds in an int: about 596 hours at most.
    if (hours < 1 || hours > std::numeric_limits<int>::max() / 3600000) return;
    _sub_timer->start(static_cast<int>(hours * 3600000));
  } catch (const std::exception&) {
    _sub_timer->stop();
  }
}

void MainWindow::_tick_sub_info() {
  if (_control->connected()) _maybe_refresh_info(false);
}

void MainWindow::_maybe_refresh_info(bool force) { _subs->_maybe_refresh_info(force); }

QString MainWindow::current_page() const {
  const int index = _stack->currentIndex();
  for (auto it = _page_index.cbegin(); it != _page_index.cend(); ++it)
    if (it.value() == index) return it.key();
  return {};
}

void MainWindow::_apply_theme(const QString& name) {
  const theme::Palette& pal = theme::palette_named(name);
  _theme = pal.name;
  const QString check = QDir(assets_dir()).filePath(QStringLiteral("assets/check.png"));
  const QString sheet = theme::qss(pal, QFileInfo(check).isFile() ? check : QString());
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(sheet);
  _dash->switch_button()->set_colors(pal.accent, pal.accent2, pal.border);
  _dash->chart()->set_colors(pal.accent, pal.good);
}

void MainWindow::_log(const QString& message) { emit log(message); }

void MainWindow::_set_status(ConnectionController::State state) {
  using S = ConnectionController::State;
  QString text = QStringLiteral("● 未连接");
  QString style;
  switch (state) {
    case S::connecting:
      text = QStringLiteral("● 连接中…");
      style = QStringLiteral("color: #f79009; font-weight: 700;");
      break;
    case S::connected:
      text = QStringLiteral("● 已连接");
      style = QStringLiteral("color: #12b76a; font-weight: 700;");
      break;
    case S::disconnecting:
      text = QStringLiteral("● 断开中…");
      style = QStringLiteral("color: #f79009; font-weight: 700;");
      break;
    case S::disconnected:
      break;
  }
  _status_dot->setText(text);
  _status_dot->setStyleSheet(style);
  if (state == S::connected) _update_tray_state(true);
  if (state == S::disconnected) _update_tray_state(false);
}

void MainWindow::_setup_tray() {
  _has_tray = _options.tray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (!_has_tray) return;
  const QString icon = icon_path();
  _tray = new QSystemTrayIcon(icon.isEmpty() ? windowIcon() : QIcon(icon), this);
  _tray->setToolTip(APP_NAME + QStringLiteral(" · 未连接"));
  auto* menu = new QMenu(this);
  _act_show = menu->addAction(QStringLiteral("显示主窗口"));
  _act_conn = menu->addAction(QStringLiteral("连接"));
  menu->addSeparator();
  _act_quit = menu->addAction(QStringLiteral("退出程序"));
  connect(_act_show, &QAction::triggered, this, &MainWindow::_show_window);
  connect(_act_conn, &QAction::triggered, _control, &ConnectionController::toggle_engine);
  connect(_act_quit, &QAction::triggered, this, &MainWindow::_real_quit);
  _tray->setContextMenu(menu);
  connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) _show_window();
  });
  _tray->show();
}

QString MainWindow::tray_tooltip() const { return _tray ? _tray->toolTip() : QString(); }
QString MainWindow::tray_connect_text() const { return _act_conn ? _act_conn->text() : QString(); }

void MainWindow::_update_tray_state(bool connected) {
  if (!_tray) return;
  _tray->setToolTip(APP_NAME + (connected ? QStringLiteral(" · 已连接") : QStringLiteral(" · 未连接")));
  _act_conn->setText(connected ? QStringLiteral("断开连接") : QStringLiteral("连接"));
}

void MainWindow::show_at_start() {
  if (!bool_setting(_store->settings(), "silent_start")) {
    show();
    return;
  }
  // Silent start: the tray icon is the way in. Without a tray the window waits minimised on the
  // task bar instead, so it is never out of reach.
  if (!_has_tray) showMinimized();
}

bool MainWindow::_rewrite_running_config() {
  if (_control->state() != ConnectionController::State::connected || _control->worker_running() ||
      !_control->backend().running())
    return false;
  if (const Status done = _control->backend().rewrite_config(_store->snapshot()); !done)
    _log(QString::fromStdString(done.error()));
  return true;
}

void MainWindow::_update_proxy_note(ConnectionController::State state) {
  const Json& settings = _store->settings();
  // With the system proxy left alone, only programs pointed at the local port use the connection.
  const bool untouched = !bool_setting(settings, "sys_proxy") && !bool_setting(settings, "tun_mode");
  if (state != ConnectionController::State::connected || !untouched) {
    _dash->set_proxy_note({});
    return;
  }
  _dash->set_proxy_note(
      QStringLiteral("未设置系统代理：需要代理的程序请手动使用 127.0.0.1:%1").arg(local_proxy_port()));
}

void MainWindow::_show_window() {
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::_hide_to_tray() {
  if (!_has_tray) return;
  hide();
  if (_tray && QSystemTrayIcon::supportsMessages())
    _tray->showMessage(APP_NAME, QStringLiteral("程序已在后台运行，点击托盘图标恢复"), QSystemTrayIcon::Information,
                       2000);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Without a tray a minimised window stays on the task bar, as an ordinary window does.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && _has_tray)
    QTimer::singleShot(0, this, &MainWindow::_hide_to_tray);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (_quitting) {
    event->accept();
    return;
  }
  event->ignore();
  if (_has_tray && bool_setting(_store->settings(), "close_to_tray")) {
    _hide_to_tray();
    return;
  }
  _real_quit();
}

void MainWindow::_stop_workers() noexcept {
  // The window's end after a quit does not wait again for a worker that outlived the quit's wait.
  if (_workers_stopped) return;
  _workers_stopped = true;
  try {
    if (_nodes) _nodes->cancel_workers();
    if (_subs) _subs->abort_workers();
    if (_nodes) _nodes->stop_batch(WORKER_WAIT_MS);
    _stop_sub_download(WORKER_WAIT_MS);
    if (_control) _control->shutdown(WORKER_WAIT_MS);
    _stop_info(WORKER_WAIT_MS);
    if (_nodes) _nodes->stop_switch(WORKER_WAIT_MS);
  } catch (...) {
  }
}

void MainWindow::_stop_sub_download(int wait_ms) noexcept {
  if (_subs) _subs->stop_download(wait_ms);
}

void MainWindow::_stop_info(int wait_ms) noexcept {
  if (_subs) _subs->stop_info(wait_ms);
}

void MainWindow::_real_quit() {
  if (_quitting) return;
  _quitting = true;
  try {
    app_logger::info(QStringLiteral("用户退出程序，停止核心并恢复直连"));
  } catch (...) {
  }
  _stop_workers();
  if (_tray) _tray->hide();
  QCoreApplication::quit();
}

}  // namespace orvane
