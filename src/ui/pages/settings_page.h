#pragma once
// The settings page: system proxy and TUN mode, game mode, connect on start, start with the
// session, silent start, tray behaviour, the local port, automatic subscription updates, log
// retention and the dark theme. Everything but the theme is stored by "保存设置"; the theme switches
// and is stored the moment its box is toggled. UI thread only.
#include <QMap>
#include <functional>

#include "ui/pages/titled_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace orvane {

class SettingsPage : public TitledPage {
  Q_OBJECT
 public:
  explicit SettingsPage(Store& store, QWidget* parent = nullptr);

  // The check box of a setting key (sys_proxy, tun_mode, game_mode, auto_connect, silent_start,
  // close_to_tray, sub_auto_update), "autostart" for start with the session, "theme" for the dark
  // theme.
  QCheckBox* box(const QString& key) const { return _boxes.value(key); }
  QLineEdit* port_field() const { return _port; }
  QLineEdit* core_prefix_field() const { return _core_prefix; }
  QComboBox* interval_box() const { return _interval; }
  QComboBox* keep_box() const { return _keep; }
  QPushButton* save_button() const { return _save; }

 public slots:
  void _save_settings();
  void _toggle_theme(bool dark);

 signals:
  void toast(const QString& text);
  // The text goes to the event log at INFO (the window's `log` signal).
  void log(const QString& text);
  // The theme to apply now ("light" or "dark").
  void theme_changed(const QString& name);
  // The subscription settings were stored: re-arm the timer from them.
  void sub_timer_changed();

 private:
  QMap<QString, QCheckBox*> _boxes;
  QLineEdit* _port = nullptr;
  QLineEdit* _core_prefix = nullptr;
  QComboBox* _interval = nullptr;
  QComboBox* _keep = nullptr;
  QPushButton* _save = nullptr;
};

// Whether the start-with-the-session entry exists; any error reading it counts as no.
bool _autostart_enabled();
// Writes or removes that entry for the running executable. A failure goes to `log` as
// "开机自启设置失败：{error}"; nothing is shown.
void _set_autostart(bool on, const std::function<void(const QString&)>& log);

}  // namespace orvane
