#pragma once
// The dashboard: the connect switch, the connection state, the node in use, four figures and the
// live traffic chart. It shows what the connection control publishes and hands the switch's
// clicks to it; it holds no connection logic. UI thread only.
#include <QImage>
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
  // The smaller warning line under the state line (a connection without the system proxy says
  // why); empty while hidden.
  QString state_warning() const;
  QString node_text() const;
  // The value labels of the four cards: download, upload, total, latency.
  QLabel* card_down() const { return _down; }
  QLabel* card_up() const { return _up; }
  QLabel* card_tot() const { return _tot; }
  QLabel* card_lat() const { return _lat; }

  // The node line: `text`, with the flag of `flag_name` when there is one (hidden otherwise).
  void set_node_text(const QString& text, const QString& flag_name = {});
  // A note under the node line about how the connection is reached; empty hides it.
  void set_proxy_note(const QString& text);
  QString proxy_note() const;

 signals:
  void netcheck_requested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* _stat(const QString& title, const QString& value, QLabel** value_label);
  void _on_state(ConnectionController::State state);

  ConnectionController& _control;
  ConnectionController::State _prev = ConnectionController::State::disconnected;
  SwitchButton* _switch;
  QLabel* _lbl_state;
  QLabel* _state_warning = nullptr;
  QLabel* _lbl_node;
  QLabel* _node_flag;
  QLabel* _proxy_note = nullptr;
  QLabel* _down = nullptr;
  QLabel* _up = nullptr;
  QLabel* _tot = nullptr;
  QLabel* _lat = nullptr;
  TrafficChart* _chart;
  QPushButton* _btn_netcheck;
  // The main card's shadow, painted here from an image blurred once per card size: the figures
  // inside the card change every second, and a graphics effect on the card would blur the whole
  // card again for each of them.
  QWidget* _main_card = nullptr;
  QImage _shadow;
  QSize _shadow_size;
};

// The card shadow (blur 24, offset (0, 6), colour (31, 45, 80, 60)) as an image for a rounded card
// (radius 16) of `size`: the card's rectangle sits at
// (CARD_SHADOW_BLUR, CARD_SHADOW_BLUR) in it, before the offset.
inline constexpr int CARD_SHADOW_BLUR = 24;
QImage card_shadow_image(const QSize& size);

}  // namespace orvane
