// Linux: the GNOME proxy settings through GSettings. The schema org.gnome.system.proxy and its
// children .http, .https and .socks hold mode, hosts, ports and ignore-hosts.
//
// All GSettings work runs on one thread of its own (gnome::on_settings_thread), which also takes in
// the backend's reloads when another process (the guard, the gsettings tool) changes the store.
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gnome_proxy_settings.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace orvane {

namespace gnome {
namespace {

// The settings thread: its own main context, pushed as the thread's default before GSettings is
// first used, so the backend's file and bus watches deliver there. Never stopped (the state is
// never destroyed, so the thread cannot outlive it at exit).
struct SettingsThread {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id id;
  ProcessId process = 0;  // a forked child has no such thread: it starts its own
};

SettingsThread* start_settings_thread() {
  auto* t = new SettingsThread;
  t->process = current_process_id();
  t->context = g_main_context_new();
  t->loop = g_main_loop_new(t->context, FALSE);
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  try {
    std::thread([t, &m, &cv, &up] {
      g_main_context_push_thread_default(t->context);
      {
        // Notified under the lock: the starter's m and cv are gone once it sees `up`.
        std::lock_guard lock(m);
        t->id = std::this_thread::get_id();
        up = true;
        cv.notify_all();
      }
      g_main_loop_run(t->loop);
    }).detach();
  } catch (...) {
    return nullptr;
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return up; });
  return t;
}

SettingsThread* settings_thread() {
  static std::mutex* mutex = new std::mutex;
  static SettingsThread* thread = nullptr;
  std::lock_guard lock(*mutex);
  if (!thread || thread->process != current_process_id()) thread = start_settings_thread();
  return thread;
}

struct Call {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

void run_call(const std::shared_ptr<Call>& call, GMainContext* context) {
  // Changes another process made are taken in first, so the work reads and writes on top of them.
  while (g_main_context_iteration(context, FALSE)) {
  }
  try {
    call->work();
  } catch (...) {
  }
  {
    std::lock_guard lock(call->mutex);
    call->done = true;
  }
  call->done_cv.notify_all();
}

}  // namespace

bool on_settings_thread(const std::function<void()>& work) {
  SettingsThread* t = settings_thread();
  if (!t) return false;
  auto call = std::make_shared<Call>();
  call->work = work;
  if (std::this_thread::get_id() == t->id) {
    run_call(call, t->context);
    return true;
  }
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      t->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        run_call(c, g_main_context_get_thread_default());
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock lock(call->mutex);
  return call->done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return call->done; });
}

}  // namespace gnome

using gnome::PROXY_SCHEMA;
using gnome::schema_installed;
using gnome::SettingsPtr;

namespace {

constexpr const char* CHILDREN[] = {"http", "https", "socks"};

// Failures as the user reads them: a Chinese sentence, then the technical detail.
constexpr const char* WRITE_FAILED = "无法写入 GNOME 代理设置（GSettings 拒绝了写入）";
constexpr const char* NO_ANSWER = "GNOME 代理设置没有响应（GSettings 线程未应答）";

Status not_installed() {
  return Status::failure(std::string("系统没有 GNOME 代理设置（未安装 ") + PROXY_SCHEMA + "）");
}

// Settings thread. True when every child points at 127.0.0.1:port and the mode is manual (on), or
// the mode is not manual (off).
bool reads_back(bool enable, int port) {
  SettingsPtr root = gnome::open();
  const bool manual = gnome::take(g_settings_get_string(root.get(), "mode")) == "manual";
  if (!enable) return !manual;
  if (!manual) return false;
  for (const char* child : CHILDREN) {
    SettingsPtr s = gnome::open(child);
    if (gnome::take(g_settings_get_string(s.get(), "host")) != "127.0.0.1" ||
        g_settings_get_int(s.get(), "port") != port)
      return false;
  }
  return true;
}

// Settings thread.
bool write_switch(bool enable, int port) {
  SettingsPtr root = gnome::open();
  bool ok = true;
  if (enable) {
    std::vector<const char*> strv(std::begin(GNOME_IGNORE_HOSTS), std::end(GNOME_IGNORE_HOSTS));
    strv.push_back(nullptr);
    for (const char* child : CHILDREN) {
      SettingsPtr s = gnome::open(child);
      ok = ok && g_settings_set_string(s.get(), "host", "127.0.0.1");
      ok = ok && g_settings_set_int(s.get(), "port", port);
    }
    ok = ok && g_settings_set_strv(root.get(), "ignore-hosts", strv.data());
    // The mode last, as ProxyEnable on Windows: never manual with the previous host or port.
    ok = ok && g_settings_set_string(root.get(), "mode", "manual");
  } else {
    // Only the mode: hosts, ports, the PAC address and ignore-hosts stay what they were.
    ok = g_settings_set_string(root.get(), "mode", "none");
  }
  g_settings_sync();
  return ok;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> entries;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    entries.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

// Settings thread. One value of read_proxy_setting's names.
bool write_value(const std::string& name, const std::string& value) {
  if (name == "ignore-hosts") {
    const std::vector<std::string> entries = split_lines(value);
    std::vector<const char*> strv;
    for (const std::string& e : entries) strv.push_back(e.c_str());
    strv.push_back(nullptr);
    return g_settings_set_strv(gnome::open().get(), "ignore-hosts", strv.data());
  }
  if (name == "autoconfig-url") return g_settings_set_string(gnome::open().get(), "autoconfig-url", value.c_str());
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return true;  // not a value of ours
  const std::string child = name.substr(0, dot);
  const std::string key = name.substr(dot + 1);
  if (std::find(std::begin(CHILDREN), std::end(CHILDREN), child) == std::end(CHILDREN)) return true;
  SettingsPtr s = gnome::open(child.c_str());
  if (key == "host") return g_settings_set_string(s.get(), "host", value.c_str());
  if (key == "port") {
    const auto port = parse_process_id(value);  // a plain decimal
    if (port && *port >= 0 && *port <= 65535) return g_settings_set_int(s.get(), "port", static_cast<int>(*port));
  }
  return true;
}

}  // namespace

Status set_system_proxy(bool enable, int port) {
  Status result;
  const bool ran = gnome::on_settings_thread([&] {
    if (!schema_installed()) {
      result = not_installed();
      return;
    }
    // Read back, and written again when it did not stick (a reload of another process's write
    // can still land on top of ours).
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!write_switch(enable, port)) {
        result = Status::failure(WRITE_FAILED);
        return;
      }
      while (g_main_context_iteration(g_main_context_get_thread_default(), FALSE)) {
      }
      if (reads_back(enable, port)) return;
    }
    result = Status::failure("GNOME 代理设置没有保留写入的值（写入后读回的不是所写的值）");
  });
  if (!ran) return Status::failure(NO_ANSWER);
  if (enable && result.ok()) detail::note_proxy_written(port);
  // GSettings tells its readers by itself; _notify_internet_settings_changed has nothing to do.
  return result;
}

std::pair<int, std::string> read_system_proxy() {
  std::pair<int, std::string> out{0, ""};
  (void)gnome::on_settings_thread([&] {
    if (!schema_installed()) return;
    SettingsPtr root = gnome::open();
    out.first = gnome::take(g_settings_get_string(root.get(), "mode")) == "manual" ? 1 : 0;
    SettingsPtr http = gnome::open("http");
    const std::string host = gnome::take(g_settings_get_string(http.get(), "host"));
    const int port = g_settings_get_int(http.get(), "port");
    if (!host.empty()) out.second = host + ":" + std::to_string(port);
  });
  return out;
}

Result<ProxySetting> read_proxy_setting() {
  ProxySetting setting;
  bool installed = false;
  const bool ran = gnome::on_settings_thread([&] {
    if (!(installed = schema_installed())) return;
    const auto text = [&](GSettings* s, const char* key, const std::string& name) {
      setting.values.emplace_back(name, gnome::take(g_settings_get_string(s, key)));
    };
    SettingsPtr root = gnome::open();
    text(root.get(), "mode", "mode");
    text(root.get(), "autoconfig-url", "autoconfig-url");
    std::string hosts;
    if (gchar** list = g_settings_get_strv(root.get(), "ignore-hosts")) {
      for (gchar** at = list; *at; ++at) {
        if (at != list) hosts += '\n';
        hosts += *at;
      }
      g_strfreev(list);
    }
    setting.values.emplace_back("ignore-hosts", hosts);
    for (const char* child : CHILDREN) {
      SettingsPtr s = gnome::open(child);
      text(s.get(), "host", std::string(child) + ".host");
      setting.values.emplace_back(std::string(child) + ".port", std::to_string(g_settings_get_int(s.get(), "port")));
    }
  });
  if (!ran) return fail("the GNOME proxy settings did not answer");
  if (!installed) return fail(not_installed().error());
  return setting;
}

Status write_proxy_setting(const ProxySetting& setting) {
  bool installed = false;
  bool ok = true;
  const bool ran = gnome::on_settings_thread([&] {
    if (!(installed = schema_installed())) return;
    for (const auto& [name, value] : setting.values)
      if (name != "mode") ok = write_value(name, value) && ok;
    // The mode last: never back in manual or auto mode with hosts that are still ours.
    if (const std::string* mode = setting.find("mode")) {
      // One of the schema's choices; anything else would be refused by GSettings.
      const bool known = *mode == "none" || *mode == "manual" || *mode == "auto";
      ok = g_settings_set_string(gnome::open().get(), "mode", known ? mode->c_str() : "none") && ok;
    }
    g_settings_sync();
  });
  if (!ran) return Status::failure(NO_ANSWER);
  if (!installed) return not_installed();
  if (!ok) return Status::failure(WRITE_FAILED);
  return {};
}

std::vector<std::pair<std::string, std::optional<std::string>>> proxy_values_of_ours(int port) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const char* child : CHILDREN) {
    out.emplace_back(std::string(child) + ".host", "127.0.0.1");
    out.emplace_back(std::string(child) + ".port", std::to_string(port));
  }
  std::string hosts;
  for (const char* entry : GNOME_IGNORE_HOSTS) hosts += (hosts.empty() ? "" : "\n") + std::string(entry);
  out.emplace_back("ignore-hosts", hosts);
  return out;
}

void _notify_internet_settings_changed() {}

namespace detail {

Status remove_auto_config() { return {}; }

Status write_proxy_values(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
  bool installed = false;
  bool ok = true;
  const bool ran = gnome::on_settings_thread([&] {
    if (!(installed = schema_installed())) return;
    for (const auto& [name, value] : values)
      if (value && name != "mode") ok = write_value(name, *value) && ok;
    g_settings_sync();
  });
  if (!ran) return Status::failure(NO_ANSWER);
  if (!installed) return not_installed();
  if (!ok) return Status::failure(WRITE_FAILED);
  return {};
}

}  // namespace detail

}  // namespace orvane
