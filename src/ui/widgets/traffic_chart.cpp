#include "ui/widgets/traffic_chart.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace orvane {

TrafficChart::TrafficChart(QWidget* parent, int points)
    : QWidget(parent), _n(std::max(points, 2)), _dl(static_cast<size_t>(_n), 0.0), _ul(static_cast<size_t>(_n), 0.0) {
  setMinimumHeight(170);
}

void TrafficChart::push(double dl_bytes_per_s, double ul_bytes_per_s) {
  _dl.pop_front();
  _dl.push_back(dl_bytes_per_s / 1024.0);
  _ul.pop_front();
  _ul.push_back(ul_bytes_per_s / 1024.0);
  update();
}

void TrafficChart::set_colors(const QColor& dl, const QColor& ul) {
  _c_dl = dl;
  _c_ul = ul;
  update();
}

double TrafficChart::vmax() const {
  double peak = 1.0;
  for (double v : _dl) peak = std::max(peak, v);
  for (double v : _ul) peak = std::max(peak, v);
  return std::max(peak * 1.15, 50.0);
}

void TrafficChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const double h = height();
  const double pad = 8;
  p.setPen(QPen(QColor(0, 0, 0, 14), 1));
  for (int i = 1; i <= 3; ++i) {
    const int y = static_cast<int>(pad + (h - 2 * pad) * i / 4);
    p.drawLine(QPointF(pad, y), QPointF(w - pad, y));
  }
  const double top = vmax();
  const double step = (w - 2 * pad) / (_n - 1);
  const auto draw_series = [&](const std::deque<double>& values, const QColor& color) {
    QPainterPath line;
    for (int i = 0; i < _n; ++i) {
      const QPointF pt(pad + i * step, h - pad - values[static_cast<size_t>(i)] / top * (h - 2 * pad));
      if (i == 0)
        line.moveTo(pt);
      else
        line.lineTo(pt);
    }
    QPainterPath area = line;
    area.lineTo(line.currentPosition().x(), h - pad);
    area.lineTo(pad, h - pad);
    area.closeSubpath();
    QLinearGradient grad(0, 0, 0, h);
    QColor c0 = color;
    c0.setAlpha(70);
    QColor c1 = color;
    c1.setAlpha(0);
    grad.setColorAt(0, c0);
    grad.setColorAt(1, c1);
    p.setPen(Qt::NoPen);
    p.fillPath(area, grad);
    p.setPen(QPen(color, 2.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(line);
  };
  draw_series(_ul, _c_ul);
  draw_series(_dl, _c_dl);
}

}  // namespace orvane
