#pragma once
// The main window: a frameless shell with its own title bar, the sidebar, the page stack, the tray
// icon and the toast. It owns the long-lived objects (the store, the connection control, the
// timers, the tray) and hands the pages what they need; the pages hold their own logic.
// UI thread only, except `_log`, which any thread may call (it only emits a queued signal).
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "ui/hand_cursor.h"
#include "ui/connection_controller.h"

class QAction;
class QButtonGroup;
class QLabel;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;
class QTimer;

namespace orvane {

class Store;
class Toast;
class TitleBar;
class DashboardPage;
class AboutPage;
class CoreFlow;
class CoreBackend;
class NodesPage;
class LogsPage;
class LogBridge;
class SubsController;
class SubsPage;
class RulesPage;
class SettingsPage;

// The application's display name and version.
inline const QString APP_NAME = QStringLiteral("Orvane代理");
// The version comes from one place, project() in CMakeLists.txt (the ORVANE_VERSION definition of
// orvane_core), as do the executable's version resource and the packages.
inline const QString APP_VER = QStringLiteral(ORVANE_VERSION);

// The resource directory: the executable's own folder.
QString assets_dir();
// The application icon: assets/app.ico under the resource directory, else app.ico directly in it,
// else "" (no icon).
QString icon_path();

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  struct Options {
    // The core behind the connection control; empty: the real core supervisor.
    std::shared_ptr<CoreBackend> backend;
    // Whether a system tray exists; empty: ask the desktop. Without one, minimise and close act
    // as for an ordinary window, so the window never hides beyond reach.
    std::optional<bool> tray;
    // Profile file; empty: the data folder's profiles.json.
    QString profile_path;
  };

  MainWindow();
  explicit MainWindow(Options options);
  ~MainWindow() override;

  Store& store() { return *_store; }
  ConnectionController& control() { return *_control; }
  Toast* toast() const { return _toast; }
  DashboardPage* dashboard() const { return _dash; }
  AboutPage* about_page() const { return _about; }
  CoreFlow* core_flow() const { return _core_flow; }
  NodesPage* nodes_page() const { return _nodes; }
  LogsPage* logs_page() const { return _logs; }
  SubsPage* subs_page() const { return _subs_page; }
  SubsController& subs() { return *_subs; }
  QTimer* sub_timer() const { return _sub_timer; }
  QTimer* info_timer() const { return _info_timer; }
  RulesPage* rules_page() const { return _rules; }
  SettingsPage* settings_page() const { return _settings; }
  QStackedWidget* stack() const { return _stack; }
  TitleBar* title_bar() const { return _title_bar; }
  QPushButton* nav_button(const QString& key) const { return _nav.value(key); }
  QLabel* status_line() const { return _status_dot; }
  bool has_tray() const { return _has_tray; }
  QString tray_tooltip() const;
  QString tray_connect_text() const;
  QString current_page() const;
  QString theme_name() const { return _theme; }
  // True once the quit sequence has run.
  bool quitting() const { return _quitting; }

  // Shows the page of `key`: dash, nodes, subs, rules, logs, settings, about.
  void _goto(const QString& key);
  // Installs the style sheet of the theme ("light" or "dark") and recolours the switch and chart.
  void _apply_theme(const QString& name);
  // Any thread: records the text as an INFO entry through the `log` signal.
  void _log(const QString& message);
  void _update_tray_state(bool connected);
  // The local proxy port programs reach the connection through: the running core's while
  // connected, else the setting's.
  int local_proxy_port() const;
  // Opens the network check dialog modally on local_proxy_port().
  void _open_netcheck();
  // The first showing at start-up: the window, or with `silent_start` only the tray icon
  // (minimised to the task bar where there is no tray).
  void show_at_start();

  // Rebuilds the subscription table from the profile.
  void refresh_subs();
  // Refreshes every subscription silently (the "🔄 刷新全部" button and `sub_timer`).
  void _refresh_all_subs();
  // Re-arms `sub_timer` from the saved settings: stopped, and started with `sub_interval_h` hours
  // when `sub_auto_update` is on. A setting that cannot be read leaves it stopped.
  void _restart_sub_timer();
  // The usage-info tick (`info_timer`): a refresh while connected.
  void _tick_sub_info();
  // A usage-info refresh when the last one is old enough (see SubsController).
  void _maybe_refresh_info(bool force = false);

 public slots:
  void _show_window();
  void _hide_to_tray();
  // The quit sequence: log, stop the workers, stop the core, quit the event loop.
  void _real_quit();

 signals:
  void log(const QString& text);
  // Every event-log entry, delivered on the UI thread.
  void log_entry(const QString& time, const QString& level, const QString& text);

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_ui();
  QWidget* _build_sidebar();
  void _setup_tray();
  void _set_status(ConnectionController::State state);
  // Ends every worker slot, each cancelled and waited for at most WORKER_WAIT_MS, in this order:
  // batch latency test, subscription download, engine (the core stops, the system proxy is given
  // back), usage info, node switch. A worker still running after its wait is left to end by
  // itself; none of them reaches the window afterwards. Every worker is told to stop before the
  // first wait, so the waits overlap. Never throws; a repeat does nothing.
  void _stop_workers() noexcept;
  // The subscription slots: the download (SubFetchWorker) and the usage-info refresh (InfoWorker)
  // are cancelled and waited for here, each at most `wait_ms`.
  void _stop_sub_download(int wait_ms) noexcept;
  void _stop_info(int wait_ms) noexcept;
  static constexpr int WORKER_WAIT_MS = 3000;
  // Rules saved while connected: the configuration file follows; true when a core runs.
  bool _rewrite_running_config();
  // The dashboard's note on the system proxy for the connection in `state`.
  void _update_proxy_note(ConnectionController::State state);

  Options _options;
  std::unique_ptr<Store> _store;
  ConnectionController* _control = nullptr;
  TitleBar* _title_bar = nullptr;
  QStackedWidget* _stack = nullptr;
  QMap<QString, QPushButton*> _nav;
  QMap<QString, int> _page_index;
  QLabel* _status_dot = nullptr;
  Toast* _toast = nullptr;
  DashboardPage* _dash = nullptr;
  AboutPage* _about = nullptr;
  CoreFlow* _core_flow = nullptr;
  NodesPage* _nodes = nullptr;
  LogsPage* _logs = nullptr;
  LogBridge* _bridge = nullptr;
  SubsController* _subs = nullptr;
  SubsPage* _subs_page = nullptr;
  QTimer* _sub_timer = nullptr;
  QTimer* _info_timer = nullptr;
  RulesPage* _rules = nullptr;
  SettingsPage* _settings = nullptr;
  QSystemTrayIcon* _tray = nullptr;
  QAction* _act_show = nullptr;
  QAction* _act_conn = nullptr;
  QAction* _act_quit = nullptr;
  bool _has_tray = false;
  bool _quitting = false;
  bool _workers_stopped = false;  // the quit's waits are made once
  QString _theme;
  // True while the window lives; work on other threads (the event-log listener) posts to the UI
  // thread with a copy and checks it there.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace orvane
