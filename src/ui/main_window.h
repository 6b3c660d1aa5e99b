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

#include "ui/connection_controller.h"

class QAction;
class QButtonGroup;
class QLabel;
class QPushButton;
class QStackedWidget;
class QSystemTrayIcon;

namespace orvane {

class Store;
class Toast;
class TitleBar;
class DashboardPage;
class AboutPage;
class CoreBackend;
class NodesPage;

// The application's display name and version.
inline const QString APP_NAME = QStringLiteral("Orvane代理");
inline const QString APP_VER = QStringLiteral("1.4.18");

// The resource directory: the executable's own folder.
QString assets_dir();
// The application icon: assets/app.ico under the resource directory, else app.ico directly in it,
// else "" (no icon).
QString icon_path();
// Gives the pointing-hand cursor to every push button, combo box, check box, table, list, connect
// switch and toast under `root`.
void apply_hand_cursors(QWidget* root);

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
  NodesPage* nodes_page() const { return _nodes; }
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
  // itself; none of them reaches the window afterwards. Never throws; may be repeated.
  void _stop_workers() noexcept;
  // The subscription slots: the download (SubFetchWorker) and the usage-info refresh (InfoWorker)
  // are cancelled and waited for here, each at most `wait_ms`.
  void _stop_sub_download(int wait_ms) noexcept;
  void _stop_info(int wait_ms) noexcept;
  static constexpr int WORKER_WAIT_MS = 3000;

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
  NodesPage* _nodes = nullptr;
  QSystemTrayIcon* _tray = nullptr;
  QAction* _act_show = nullptr;
  QAction* _act_conn = nullptr;
  QAction* _act_quit = nullptr;
  bool _has_tray = false;
  bool _quitting = false;
  QString _theme;
  // True while the window lives; work on other threads (the event-log listener) posts to the UI
  // thread with a copy and checks it there.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace orvane
