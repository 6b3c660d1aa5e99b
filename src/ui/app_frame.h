#pragma once
// The application frame around the main window: start-up repair of a leftover system proxy, the
// recovery step every way out runs, the last-chance error handler and the hand-cursor filter.
// UI thread only, except the last-chance handler, which may run on any thread.
#include <QObject>
#include <string>

namespace orvane {

class MainWindow;

// Sets where the user's own proxy setting is kept (the data folder), then repairs a leftover: the
// proxy this program switched on (the exact server on record in the kept file), still in effect
// after a client that did not end cleanly, gets the kept setting back (or is switched off), with a
// warning entry. A local proxy that nothing listens on (dead_local_proxy: a leftover without a
// record, a local tool that is gone) is switched off with a warning entry naming it; any other
// proxy, a local one of the user's with a listener included, is left alone. Also has the event log
// told when a connection finds such a proxy. Runs once, in main, before anything of Qt exists.
// Never throws.
void recover_proxy_on_startup();

// The window whose engine restore_direct stops; null before it exists and after it is gone.
void set_recovery_window(MainWindow* window);

// Best-effort recovery: stop the engine (which releases the system proxy first: the user's kept
// setting back, or off), or release the system proxy directly. Never throws; may be repeated.
void restore_direct();

// Installs the process-wide handler for errors nothing else handled. On such an error the
// platform's fault path (platform/fatal_handler.h) arms its watchdog, switches the system proxy off
// without allocating and runs the emergency actions; then this frame writes the ERROR entry with
// the last 1800 characters of the report and runs restore_direct; then the platform's default
// handling ends the process.
void install_last_chance_handler();

// Waits (bounded) for the system-proxy change broadcasts still on their way. Call on the way out,
// once the window is gone: the broadcast waits for every top-level window, ours included.
void finish_proxy_notifications();

// The ERROR entry text for a report: the prefix and the report's last 1800 characters.
QString _fatal_entry_text(const std::string& report);

// Gives every widget that can be clicked (wants_hand_cursor) the pointing-hand cursor when it is
// shown. Never swallows an event.
class AllHandCursor : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace orvane
