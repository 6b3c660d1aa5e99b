/*
 * Builds the dashboard's widgets and keeps them in step with ConnectionController. A click goes
 * out through the switch's callback; the outcome comes back as state_changed, and _on_state turns
 * it into the state line, the warning and the knob's position. Figures, latency and the node line
 * arrive by signals of their own and go straight to their labels. The page paints the main card's
 * shadow itself, from an image kept until the card's size changes.
 */
#include "ui/pages/dashboard_page.h"

#include <QFrame>
#include <QGraphicsBlurEffect>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/format.h"
#include "ui/nodes/node_rows.h"
#include "ui/widgets/switch_button.h"
#include "ui/widgets/traffic_chart.h"

namespace orvane {

// The image is larger than the card by the blur radius on each side, so the blur can fade out
// instead of being cut off: a 600x200 card gives 648x248. It goes through QPixmap and a graphics
// scene, so call it on the GUI thread once the application object exists.
QImage card_shadow_image(const QSize& size) {
  const int b = CARD_SHADOW_BLUR;
  QImage shape(size + QSize(2 * b, 2 * b), QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    // The inner scope ends this painter before the shape is copied into a pixmap below.
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(31, 45, 80, 60));
    p.drawRoundedRect(QRectF(b, b, size.width(), size.height()), 16, 16);
  }
  // The same blur the drop-shadow effect applies, done once.
  QGraphicsScene scene;
  // The scene owns the item and the item owns its effect, so both are freed when the scene leaves
  // scope.
  QGraphicsPixmapItem* item = scene.addPixmap(QPixmap::fromImage(shape));
  auto* blur = new QGraphicsBlurEffect;
  blur->setBlurRadius(b);
  blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
  item->setGraphicsEffect(blur);
  QImage out(shape.size(), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  // Equal source and target rectangles map the scene one to one. By default the source is the
  // scene's own bounds, which may differ from the image's size and would then be scaled.
  scene.render(&p, QRectF(0, 0, out.width(), out.height()), QRectF(0, 0, out.width(), out.height()));
  return out;
}

// A widget paints before its children, so what is drawn here lies beneath the card.
void DashboardPage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!_main_card || !_main_card->isVisible()) return;
  const QRect card = _main_card->geometry();
  // Only the size decides whether the image is made anew; a card that merely moves reuses it.
  if (_shadow.isNull() || _shadow_size != card.size()) {
    _shadow = card_shadow_image(card.size());
    _shadow_size = card.size();
  }
  QPainter p(this);
  // Takes back the image's margin and adds the 6 pixel drop. With the card at (0, 60) the image
  // goes to (-24, 42), and the shape inside it starts at (0, 66).
  p.drawImage(card.topLeft() + QPoint(-CARD_SHADOW_BLUR, 6 - CARD_SHADOW_BLUR), _shadow);
}

namespace {
// Plain text keeps markup in a node name or a message from being rendered. A null object_name
// leaves the name unset.
QLabel* label(const QString& text, const char* object_name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  if (object_name) l->setObjectName(QLatin1String(object_name));
  return l;
}
}  // namespace

DashboardPage::DashboardPage(ConnectionController& control, QWidget* parent)
    : QWidget(parent), _control(control), _switch(new SwitchButton(this)) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(16);

  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(label(QStringLiteral("仪表盘"), "H1", this));
  titles->addWidget(label(QStringLiteral("一键连接，掌控全局网络"), "Muted", this));
  header->addLayout(titles);
  header->addStretch();
  _btn_netcheck = new QPushButton(QStringLiteral("🔎 一键网络检测"), this);
  _btn_netcheck->setObjectName(QStringLiteral("Primary"));
  connect(_btn_netcheck, &QPushButton::clicked, this, &DashboardPage::netcheck_requested);
  header->addWidget(_btn_netcheck);
  page->addLayout(header);

  auto* main_card = new QFrame(this);
  main_card->setObjectName(QStringLiteral("Card"));
  _main_card = main_card;  // its shadow: see paintEvent
  auto* main_row = new QHBoxLayout(main_card);
  main_row->setContentsMargins(28, 24, 28, 24);
  main_row->setSpacing(28);
  auto* left = new QVBoxLayout;
  left->setSpacing(6);
  left->addWidget(_switch);
  left->addSpacing(8);
  _lbl_state = label(QStringLiteral("未连接"), "H1", main_card);
  left->addWidget(_lbl_state);
  // A connection without the system proxy says why here, in a smaller line: the state line stays
  // short.
  _state_warning = label(QString(), "StateWarning", main_card);
  _state_warning->setStyleSheet(QStringLiteral("color: #f79009; font-weight: 600;"));
  _state_warning->setWordWrap(true);
  // Wide enough to wrap a platform's reason into two lines beside the figures, not into five.
  _state_warning->setMinimumWidth(440);
  _state_warning->hide();
  left->addWidget(_state_warning);
  auto* node_row = new QHBoxLayout;
  node_row->setSpacing(8);
  node_row->setContentsMargins(0, 0, 0, 0);
  _node_flag = new QLabel(main_card);
  // The same 28x20 that set_node_text asks of flag_pixmap; change both together.
  _node_flag->setFixedSize(28, 20);
  _node_flag->hide();
  _lbl_node = label(QStringLiteral("当前节点：未选择"), "Muted", main_card);
  node_row->addWidget(_node_flag, 0, Qt::AlignVCenter);
  node_row->addWidget(_lbl_node, 1, Qt::AlignVCenter);
  left->addLayout(node_row);
  _proxy_note = label(QString(), "Muted", main_card);
  _proxy_note->setWordWrap(true);
  _proxy_note->hide();
  left->addWidget(_proxy_note);
  // Joining the card's layout makes the switch, created as the page's child, a child of the card.
  main_row->addLayout(left);
  main_row->addStretch();
  auto* grid = new QGridLayout;
  grid->setSpacing(14);
  // _stat fills in the member passed by address. These calls must come before the connections
  // below, because the latency one takes the value of _lat at that moment.
  grid->addWidget(_stat(QStringLiteral("↓ 下载"), QStringLiteral("0 KB/s"), &_down), 0, 0);
  grid->addWidget(_stat(QStringLiteral("↑ 上传"), QStringLiteral("0 KB/s"), &_up), 0, 1);
  grid->addWidget(_stat(QStringLiteral("累计流量"), QStringLiteral("0 MB"), &_tot), 1, 0);
  grid->addWidget(_stat(QStringLiteral("当前延迟"), QStringLiteral("—"), &_lat), 1, 1);
  main_row->addLayout(grid);
  page->addWidget(main_card);

  auto* chart_card = new QFrame(this);
  chart_card->setObjectName(QStringLiteral("Card"));
  auto* chart_col = new QVBoxLayout(chart_card);
  chart_col->setContentsMargins(20, 16, 20, 16);
  auto* chart_head = new QHBoxLayout;
  chart_head->addWidget(label(QStringLiteral("实时流量"), "Muted", chart_card));
  chart_head->addStretch();
  QLabel* legend_dl = label(QStringLiteral("— 下载"), nullptr, chart_card);
  legend_dl->setStyleSheet(QStringLiteral("color: #3370ff; margin-left: 14px;"));
  QLabel* legend_ul = label(QStringLiteral("— 上传"), nullptr, chart_card);
  legend_ul->setStyleSheet(QStringLiteral("color: #12b76a; margin-left: 14px;"));
  chart_head->addWidget(legend_dl);
  chart_head->addWidget(legend_ul);
  chart_col->addLayout(chart_head);
  _chart = new TrafficChart(chart_card);
  chart_col->addWidget(_chart, 1);
  page->addWidget(chart_card, 1);

  _switch->clicked = [this](bool want_on) { _control.on_switch(want_on); };
  // Connecting does not replay the current state: the page keeps its initial disconnected texts
  // until the first signal.
  connect(&_control, &ConnectionController::state_changed, this, &DashboardPage::_on_state);
  connect(&_control, &ConnectionController::node_line, this, &DashboardPage::set_node_text);
  connect(&_control, &ConnectionController::latency, _lat, &QLabel::setText);
  connect(&_control, &ConnectionController::speeds, this, [this](double dl, double ul, qint64 total) {
    if (total < 0) {  // a disconnect: the speeds drop to zero, the total and the chart stay
      _down->setText(QStringLiteral("0 KB/s"));
      _up->setText(QStringLiteral("0 KB/s"));
      return;
    }
    // Only a negative total is the disconnect marker; a total of 0 is an ordinary reading and adds
    // a chart point.
    _down->setText(fmt_speed(dl));
    _up->setText(fmt_speed(ul));
    _tot->setText(fmt_bytes(static_cast<double>(total)));
    _chart->push(dl, ul);
  });
}

QString DashboardPage::state_text() const { return _lbl_state->text(); }
// isHidden() tells whether the label itself was hidden, so the warning can still be read while the
// whole page is not on screen.
QString DashboardPage::state_warning() const { return _state_warning->isHidden() ? QString() : _state_warning->text(); }
QString DashboardPage::node_text() const { return _lbl_node->text(); }

// Makes one figure card and hands its value label back through value_label, which must not be
// null. The card starts as a child of the page and moves to the main card with the grid.
QWidget* DashboardPage::_stat(const QString& title, const QString& value, QLabel** value_label) {
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("CardSoft"));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 12, 16, 12);
  col->addWidget(label(title, "Muted", card));
  *value_label = label(value, "StatBig", card);
  col->addWidget(*value_label);
  return card;
}

void DashboardPage::set_node_text(const QString& text, const QString& flag_name) {
  _lbl_node->setText(text);
  const QPixmap flag = flag_name.isEmpty() ? QPixmap() : flag_pixmap(flag_name, 28, 20);
  _node_flag->setPixmap(flag);
  // An empty name and a flag that could not be loaded both end as a null pixmap, and both hide the
  // label.
  _node_flag->setVisible(!flag.isNull());
}

void DashboardPage::set_proxy_note(const QString& text) {
  _proxy_note->setText(text);
  _proxy_note->setVisible(!text.isEmpty());
}

// Needs no hidden check, unlike state_warning: the note is hidden exactly when its text is empty.
QString DashboardPage::proxy_note() const { return _proxy_note->text(); }

void DashboardPage::_on_state(ConnectionController::State state) {
  using S = ConnectionController::State;
  // The warning is asked for only when connected, so a change to another state clears the old one.
  const QString warning = state == S::connected ? _control.connected_warning() : QString();
  _state_warning->setText(warning.isEmpty() ? QString() : QStringLiteral("⚠ ") + warning);
  _state_warning->setVisible(!warning.isEmpty());
  switch (state) {
    case S::disconnected:
      // Undoes the lock set while connecting or disconnecting; without it a failed start would
      // leave the switch dead.
      _switch->setEnabled(true);
      _lbl_state->setText(QStringLiteral("未连接"));
      // No core, no traffic: whatever ended the connection (the switch, a dead core), the speed
      // cards never show a last reading beside "未连接".
      _down->setText(QStringLiteral("0 KB/s"));
      _up->setText(QStringLiteral("0 KB/s"));
      // A disconnect slides the knob back; a failed start or a dead core snaps it.
      _switch->set_on(false, _prev == S::disconnecting);
      break;
    case S::connecting:
      // Locked until the attempt ends, so a second click cannot reach the controller halfway.
      _switch->setEnabled(false);
      _lbl_state->setText(_control.connecting_text());
      break;
    case S::connected:
      _switch->setEnabled(true);
      _switch->set_on(true, true);
      _lbl_state->setText(_control.connected_text());
      break;
    case S::disconnecting:
      _switch->setEnabled(false);
      _lbl_state->setText(QStringLiteral("正在断开…"));
      break;
  }
  // Stored last, because the disconnected case above still needs the state before this one.
  _prev = state;
}

}  // namespace orvane
