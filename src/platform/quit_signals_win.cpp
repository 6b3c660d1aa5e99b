#include "platform/quit_signals.h"

namespace orvane {

int watch_quit_signals() { return -1; }
bool take_quit_request() { return false; }

}  // namespace orvane
