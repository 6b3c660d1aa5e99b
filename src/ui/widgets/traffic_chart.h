#pragma once
// The dashboard's live download/upload curve: two fixed-length histories in KB/s, fed once a
// second. UI thread only.
#include <QColor>
#include <QWidget>
#include <deque>

namespace orvane {

class TrafficChart : public QWidget {
  Q_OBJECT
 public:
  explicit TrafficChart(QWidget* parent = nullptr, int points = 60);

  // Appends one sample of each rate (bytes per second), dropping the oldest, and repaints.
  void push(double dl_bytes_per_s, double ul_bytes_per_s);
  void set_colors(const QColor& dl, const QColor& ul);

  const std::deque<double>& dl() const { return _dl; }
  const std::deque<double>& ul() const { return _ul; }
  QColor dl_color() const { return _c_dl; }
  QColor ul_color() const { return _c_ul; }
  // The value at full height: the peak of both histories (at least 1) plus 15 %, never below 50.
  double vmax() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _n;
  std::deque<double> _dl, _ul;
  QColor _c_dl{0x33, 0x70, 0xff};
  QColor _c_ul{0x12, 0xb7, 0x6a};
};

}  // namespace orvane
