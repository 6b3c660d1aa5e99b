#pragma once
// The few Qt Test functions the window tests use. A Qt with its Qt Test module gets the real ones;
// a Qt without it (the cross-built Windows Qt) gets small versions of our own here, with the same
// names and signatures, so a test reads the same either way. ORVANE_OWN_QTEST (set by the build)
// picks ours on any Qt.
//
// Ours act as a user would: a click is a press and a release of that button at a point of the
// widget, marked as coming from the window system and delivered through the application (so event
// filters and focus-on-click see it, and an ignored press goes on to the parent); a move goes
// through the platform's cursor (enter, leave and hover events as for a real pointer); a key is a
// press and a release with its text. The spy records the arguments of any signal by its meta
// method, from any thread.
#if !defined(ORVANE_OWN_QTEST) || !ORVANE_OWN_QTEST

#include <QSignalSpy>
#include <QTest>

#else

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QList>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QMouseEvent>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <utility>

QT_BEGIN_NAMESPACE

// The event class may mark an event as coming from the window system (it is QEvent's friend for
// this purpose); Qt's own test library declares the same class.
class QSpontaneKeyEvent {
 public:
  static void setSpontaneous(QEvent* event) { event->setSpontaneous(); }
};

QT_END_NAMESPACE

namespace QTest {

namespace detail {

// Buttons held down between a press and its release, as the events report them.
inline Qt::MouseButtons held_buttons;
// Event times, moved on past the double-click interval after each release so that two clicks in
// a row are never taken for a double click.
inline ulong mouse_time = 1000;

enum class MouseAction { Press, Release, DoubleClick };

inline bool send_mouse(MouseAction action, QWidget* widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                       QPoint pos) {
  QEvent::Type type = QEvent::MouseButtonPress;
  switch (action) {
    case MouseAction::Press:
      held_buttons |= button;
      break;
    case MouseAction::Release:
      held_buttons &= ~Qt::MouseButtons(button);
      type = QEvent::MouseButtonRelease;
      break;
    case MouseAction::DoubleClick:
      held_buttons |= button;
      type = QEvent::MouseButtonDblClick;
      break;
  }
  const QPoint global = widget->mapToGlobal(pos);
  const QPoint in_window = widget->window()->mapFromGlobal(global);
  QMouseEvent event(type, QPointF(pos), QPointF(in_window), QPointF(global), button, held_buttons,
                    modifiers & Qt::KeyboardModifierMask);
  mouse_time += 1;
  event.setTimestamp(mouse_time);
  if (action == MouseAction::Release) mouse_time += static_cast<ulong>(QApplication::doubleClickInterval()) + 1;
  QSpontaneKeyEvent::setSpontaneous(&event);
  return QCoreApplication::sendEvent(widget, &event);
}

inline QString key_text(Qt::Key key) {
  switch (key) {
    case Qt::Key_Backspace:
      return QString(QChar(8));
    case Qt::Key_Tab:
      return QString(QChar(9));
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return QString(QChar(13));
    case Qt::Key_Escape:
      return QString(QChar(27));
    default:
      break;
  }
  if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) return QString(QChar(static_cast<char16_t>(key)));
  return {};
}

inline bool send_key(QWidget* widget, QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QKeyEvent event(type, key, modifiers, key_text(key));
  QSpontaneKeyEvent::setSpontaneous(&event);
  return QCoreApplication::sendEvent(widget, &event);
}

}  // namespace detail

// Processes events until `predicate` holds or `timeout` ms passed; true when it holds. Waits for
// events rather than spinning, woken at least every 10 ms to look again.
template <typename Predicate>
bool qWaitFor(Predicate predicate, int timeout = 5000) {
  const QDeadlineTimer deadline(timeout, Qt::PreciseTimer);
  QTimer tick;
  tick.start(10);
  do {
    if (predicate()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  } while (!deadline.hasExpired());
  return predicate();
}

inline bool qWaitForWindowExposed(QWindow* window, int timeout = 5000) {
  return qWaitFor([&] { return window->isExposed(); }, timeout);
}

inline bool qWaitForWindowExposed(QWidget* widget, int timeout = 5000) {
  return qWaitFor(
      [&] {
        QWindow* window = widget->window()->windowHandle();
        return window && window->isExposed();
      },
      timeout);
}

// A point of zero means the middle of the widget. The delay is accepted for the same signature
// and not used: events are delivered at once.
inline void mousePress(QWidget* widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = {},
                       QPoint pos = QPoint(), int /*delay*/ = -1) {
  if (pos.isNull()) pos = widget->rect().center();
  detail::send_mouse(detail::MouseAction::Press, widget, button, modifiers, pos);
}

inline void mouseRelease(QWidget* widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = {},
                         QPoint pos = QPoint(), int /*delay*/ = -1) {
  if (pos.isNull()) pos = widget->rect().center();
  detail::send_mouse(detail::MouseAction::Release, widget, button, modifiers, pos);
}

inline void mouseClick(QWidget* widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = {},
                       QPoint pos = QPoint(), int delay = -1) {
  if (pos.isNull()) pos = widget->rect().center();
  // The press may close or delete the widget (a menu, a dialog's button): release only on a live one.
  QPointer<QWidget> alive(widget);
  mousePress(widget, button, modifiers, pos, delay);
  if (alive) mouseRelease(widget, button, modifiers, pos, delay);
}

// What the window system sends for a double click: press, release, then a press reported as
// both a press and a double click, then the release.
inline void mouseDClick(QWidget* widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers = {},
                        QPoint pos = QPoint(), int delay = -1) {
  if (pos.isNull()) pos = widget->rect().center();
  QPointer<QWidget> alive(widget);
  mouseClick(widget, button, modifiers, pos, delay);
  if (alive) mousePress(widget, button, modifiers, pos, delay);
  if (alive) detail::send_mouse(detail::MouseAction::DoubleClick, widget, button, modifiers, pos);
  if (alive) mouseRelease(widget, button, modifiers, pos, delay);
}

// Moves the pointer over the widget through the platform, which reports it to the window under
// it as a real move would.
inline void mouseMove(QWidget* widget, QPoint pos = QPoint(), int /*delay*/ = -1) {
  if (pos.isNull()) pos = widget->rect().center();
  QCursor::setPos(widget->mapToGlobal(pos));
  QCoreApplication::processEvents();
}

// Without a widget the key goes where the keyboard is: the focus widget, else the active window.
inline void keyPress(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                     int /*delay*/ = -1) {
  if (!widget) widget = QApplication::focusWidget();
  if (!widget) widget = QApplication::activeWindow();
  if (!widget) return;
  detail::send_key(widget, QEvent::KeyPress, key, modifiers);
}

inline void keyRelease(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                       int /*delay*/ = -1) {
  if (!widget) widget = QApplication::focusWidget();
  if (!widget) widget = QApplication::activeWindow();
  if (!widget) return;
  detail::send_key(widget, QEvent::KeyRelease, key, modifiers);
}

inline void keyClick(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int delay = -1) {
  if (!widget) widget = QApplication::focusWidget();
  if (!widget) widget = QApplication::activeWindow();
  if (!widget) return;
  // Return or Escape may close and delete the widget: release only on a live one.
  QPointer<QWidget> alive(widget);
  keyPress(widget, key, modifiers, delay);
  if (alive) keyRelease(widget, key, modifiers, delay);
}

}  // namespace QTest

// Records each emission of one signal as the list of its arguments.
class QSignalSpy : public QObject, public QList<QList<QVariant> > {
 public:
  template <typename Sender, typename Signal>
  QSignalSpy(const Sender* sender, Signal signal) {
    init(sender, QMetaMethod::fromSignal(signal));
  }

  // Disconnects before the members go: an emission from another thread must not reach a spy
  // whose list and lock are already gone (QObject's own destructor disconnects only after them).
  ~QSignalSpy() override { QObject::disconnect(connection_); }

  QSignalSpy(const QSignalSpy&) = delete;
  QSignalSpy& operator=(const QSignalSpy&) = delete;

  bool isValid() const { return valid_; }
  QByteArray signal() const { return signal_; }

  // Processes events until the signal is emitted again or `timeout` ms passed; true when it was.
  bool wait(int timeout = 5000) {
    const int before = emitted_.load();
    return QTest::qWaitFor([&] { return emitted_.load() > before; }, timeout);
  }

  int qt_metacall(QMetaObject::Call call, int id, void** args) override {
    id = QObject::qt_metacall(call, id, args);
    if (id < 0) return id;
    if (call == QMetaObject::InvokeMetaMethod) {
      if (id == 0) record(args);
      --id;
    }
    return id;
  }

 private:
  void init(const QObject* sender, const QMetaMethod& signal) {
    if (!sender || signal.methodType() != QMetaMethod::Signal) {
      qWarning("QSignalSpy: no such signal");
      return;
    }
    for (int i = 0; i < signal.parameterCount(); ++i) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
      types_.append(signal.parameterMetaType(i));
#else
      types_.append(signal.parameterType(i));
#endif
    }
    // The connection goes to the first method index past QObject's own, which this class
    // answers in qt_metacall.
    connection_ = QMetaObject::connect(sender, signal.methodIndex(), this, QObject::staticMetaObject.methodCount(),
                                       Qt::DirectConnection, nullptr);
    valid_ = static_cast<bool>(connection_);
    if (!valid_) qWarning("QSignalSpy: could not connect to the signal");
    signal_ = signal.methodSignature();
  }

  void record(void** args) {
    QList<QVariant> values;
    values.reserve(types_.size());
    for (int i = 0; i < types_.size(); ++i) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
      values.append(types_.at(i).isValid() ? QVariant(types_.at(i), args[i + 1]) : QVariant());
#else
      values.append(types_.at(i) != QMetaType::UnknownType ? QVariant(types_.at(i), args[i + 1]) : QVariant());
#endif
    }
    {
      QMutexLocker lock(&mutex_);
      append(std::move(values));
    }
    emitted_.fetch_add(1);
  }

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
  QList<QMetaType> types_;
#else
  QList<int> types_;
#endif
  QByteArray signal_;
  QMetaObject::Connection connection_;
  bool valid_ = false;
  std::atomic<int> emitted_{0};
  QMutex mutex_;
};

#endif
