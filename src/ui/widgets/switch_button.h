#pragma once
// The dashboard's large animated on/off switch. A click does not change it: it reports the state
// the user asked for to the click handler, and the owner calls set_on once the core has really
// started or stopped. UI thread only.
#include <QColor>
#include <QWidget>
#include <functional>

class QPropertyAnimation;

namespace orvane {

class SwitchButton : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double prog READ prog WRITE set_prog)
 public:
  explicit SwitchButton(QWidget* parent = nullptr);

  // The owner's click handler; receives the requested state (the opposite of is_on()).
  std::function<void(bool)> clicked;

  void set_colors(const QColor& accent, const QColor& accent2, const QColor& track_off);
  bool is_on() const { return _on; }
  void toggle() { set_on(!_on); }
  // Stores the state; animated: the knob runs from where it is to the end in 260 ms (OutCubic);
  // otherwise it snaps there at once.
  void set_on(bool on, bool animate = true);

  double prog() const { return _prog; }
  void set_prog(double value);

  QColor accent() const { return _accent; }
  QColor accent2() const { return _accent2; }
  QColor track_off() const { return _track_off; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool _on = false;
  double _prog = 0.0;
  QPropertyAnimation* _anim;
  QColor _accent{0x33, 0x70, 0xff};
  QColor _accent2{0x6a, 0x5c, 0xff};
  QColor _track_off{0xd8, 0xde, 0xea};
  const QColor _knob{0xff, 0xff, 0xff};
};

}  // namespace orvane
