#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/system_proxy.h"

namespace orvane {
namespace {

// The broadcast worker: one thread, started on the first request and never stopped (it waits on
// a condition variable when idle). The state is never destroyed, so the thread cannot outlive it
// at exit, whatever it is doing then.
struct Notifier {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t requested = 0;  // broadcasts asked for
  std::uint64_t sent = 0;       // requests covered by a finished broadcast
  bool started = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return requested > sent; });
      const std::uint64_t covers = requested;
      lock.unlock();
      try {
        _notify_internet_settings_changed();
      } catch (...) {
      }
      lock.lock();
      sent = covers;
      changed.notify_all();
    }
  }
};

Notifier& notifier() {
  static Notifier* n = new Notifier;  // intentionally never deleted (see above)
  return *n;
}

}  // namespace

bool is_local_proxy(std::string_view server) {
  std::string s;
  s.reserve(server.size());
  for (unsigned char c : server) {
    if (std::isspace(c)) continue;
    s.push_back(static_cast<char>(std::tolower(c)));
  }
  if (s.empty()) return false;
  return s.find("127.0.0.1") != std::string::npos || s.find("localhost") != std::string::npos ||
         s.rfind("127.", 0) == 0;
}

void switch_system_proxy_off() noexcept {
  try {
    (void)set_system_proxy(false, 0);
  } catch (...) {
  }
}

bool wait_for_proxy_notifications(std::chrono::milliseconds timeout) {
  Notifier& n = notifier();
  std::unique_lock lock(n.mutex);
  const std::uint64_t target = n.requested;
  return n.changed.wait_for(lock, timeout, [&] { return n.sent >= target; });
}

namespace detail {

void request_proxy_notification() {
  Notifier& n = notifier();
  std::lock_guard lock(n.mutex);
  if (!n.started) {
    try {
      std::thread([&n] { n.run(); }).detach();
      n.started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the settings are written; programs read them on their next change.
      return;
    }
  }
  ++n.requested;
  n.changed.notify_all();
}

}  // namespace detail
}  // namespace orvane
