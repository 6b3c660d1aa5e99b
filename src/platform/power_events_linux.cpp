// Resume on Linux: logind's PrepareForSleep(false) on the system bus, received on a thread with a
// main loop of its own.
#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/power_events.h"

namespace orvane {

namespace {

class LogindResumeWatch;

// The live watches, for deliver_resume_for_tests.
std::mutex g_logind_watches_mutex;
std::vector<LogindResumeWatch*> g_logind_watches;

class LogindResumeWatch : public ResumeWatch {
 public:
  LogindResumeWatch(GDBusConnection* bus, std::function<void()> on_resume)
      : _bus(bus), _on_resume(std::move(on_resume)), _context(g_main_context_new()) {
    _loop = g_main_loop_new(_context, FALSE);
    // Subscribed with the thread's context as the default one, so the signal arrives there.
    g_main_context_push_thread_default(_context);
    _subscription = g_dbus_connection_signal_subscribe(
        _bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindResumeWatch::on_signal, this, nullptr);
    g_main_context_pop_thread_default(_context);
    _thread = std::thread([this] {
      g_main_context_push_thread_default(_context);
      g_main_loop_run(_loop);
      g_main_context_pop_thread_default(_context);
    });
    std::lock_guard lock(g_logind_watches_mutex);
    g_logind_watches.push_back(this);
  }
  ~LogindResumeWatch() override {
    {
      std::lock_guard lock(g_logind_watches_mutex);
      g_logind_watches.erase(std::remove(g_logind_watches.begin(), g_logind_watches.end(), this),
                             g_logind_watches.end());
    }
    g_dbus_connection_signal_unsubscribe(_bus, _subscription);
    // The quit is posted to the loop's own context: a g_main_loop_quit made before the thread has
    // entered g_main_loop_run would be lost, and the join below would wait for ever.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        _loop, nullptr);
    g_source_attach(quit, _context);
    g_source_unref(quit);
    if (_thread.joinable()) _thread.join();
    g_main_loop_unref(_loop);
    g_main_context_unref(_context);
    g_object_unref(_bus);
  }

  // Runs the signal's handler in the watch's loop as if logind had said "resumed" (tests).
  void deliver_resume() {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          GVariant* resumed = g_variant_ref_sink(g_variant_new("(b)", FALSE));
          on_signal(nullptr, nullptr, nullptr, nullptr, nullptr, resumed, self);
          g_variant_unref(resumed);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, _context);
    g_source_unref(source);
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer self) {
    gboolean going_to_sleep = TRUE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (going_to_sleep) return;
    try {
      static_cast<LogindResumeWatch*>(self)->_on_resume();
    } catch (...) {
    }
  }

  GDBusConnection* _bus;
  std::function<void()> _on_resume;
  GMainContext* _context;
  GMainLoop* _loop = nullptr;
  guint _subscription = 0;
  std::thread _thread;
};

}  // namespace

std::unique_ptr<ResumeWatch> watch_resume(std::function<void()> on_resume, std::string* why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    if (why) *why = error && error->message ? error->message : "no system bus";
    if (error) g_error_free(error);
    return nullptr;
  }
  // A bus that goes away (the system bus restarted) must not end the program, which is GDBus's
  // default for the shared bus connection.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::make_unique<LogindResumeWatch>(bus, std::move(on_resume));
}

int deliver_resume_for_tests() {
  std::lock_guard lock(g_logind_watches_mutex);
  for (LogindResumeWatch* watch : g_logind_watches) watch->deliver_resume();
  return static_cast<int>(g_logind_watches.size());
}

bool network_available() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // cannot tell: do not hold anything up
  bool up = false;
  for (const ifaddrs* a = list; a && !up; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING))
      continue;
    up = a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6;
  }
  freeifaddrs(list);
  return up;
}

}  // namespace orvane
