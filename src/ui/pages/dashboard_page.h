#pragma once
// The dashboard: the connect switch, the connection state, the node in use, four figures and the
// live traffic chart. It shows what the connection control publishes and hands the switch's
// clicks to it; it holds no connection logic. UI thread only.
#include <QWidget>

#include "ui/connection_controller.h"

class QLabel;
class QPushButton;

namespace orvane {

class SwitchButton;
class TrafficChart;

class DashboardPage : public QWidget {
  Q_OBJECT
 public:
  DashboardPage(ConnectionController& control, QWidget* parent = nullptr);

  SwitchButton* switch_button() const { return _switch; }
  TrafficChart* chart() const { return _chart; }
  QPushButton* netcheck_button() const { return _btn_netcheck; }
  QString state_text() const;
  QString node_text() const;
  // The value labels of the four cards: download, upload, total, latency.
  QLabel* card_down() const { return _down; }
  QLabel* card_up() const { return _up; }
  QLabel* card_tot() const { return _tot; }
  QLabel* card_lat() const { return _lat; }

  // The node line: `text`, with the flag of `flag_name` when there is one (hidden otherwise).
  void set_node_text(const QString& text, const QString& flag_name = {});

 signals:
  void netcheck_requested();

 private:
  QWidget* _stat(const QString& title, const QString& value, QLabel** value_label);
  void _on_state(ConnectionController::State state);

  ConnectionController& _control;
  ConnectionController::State _prev = ConnectionController::State::disconnected;
  SwitchButton* _switch;
  QLabel* _lbl_state;
  QLabel* _lbl_node;
  QLabel* _node_flag;
  QLabel* _down = nullptr;
  QLabel* _up = nullptr;
  QLabel* _tot = nullptr;
  QLabel* _lat = nullptr;
  TrafficChart* _chart;
  QPushButton* _btn_netcheck;
};

// The card shadow: blur 24, offset (0, 6), colour (31, 45, 80, 60).
void apply_card_shadow(QWidget* widget);

}  // namespace orvane
