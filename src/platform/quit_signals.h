#pragma once
// The requests to end the program that come from outside as signals (Linux: SIGTERM from a logout
// or `kill`, SIGINT from Ctrl+C in the terminal that started it). They must run the same quit
// sequence as the tray's quit, on the UI thread, so the handler only writes a byte to a pipe that
// the event loop watches. A second such signal while that sequence runs ends the process at once
// (the guard then gives the proxy back). Windows has no such signals for a windowed program:
// nothing is installed there.
//
// Threading: install once from the main thread; take_quit_request on the thread that watches.

namespace orvane {

// Installs the handlers and gives the descriptor to watch for reading, or -1 where there is none
// (Windows, or the pipe could not be made).
int watch_quit_signals();

// Empties the pipe; true when at least one request was waiting.
bool take_quit_request();

}  // namespace orvane
