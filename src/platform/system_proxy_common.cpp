#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fatal_handler_internal.h"
#include "platform/files.h"
#include "platform/ports.h"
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

bool is_local_proxy(std::string_view server) noexcept {
  // Compared on the fly against the text lower-cased with its blanks removed: no copy, so the fault
  // path can use it too.
  constexpr std::string_view needles[] = {"127.0.0.1", "localhost"};
  size_t matched[2] = {0, 0};
  size_t kept = 0;  // characters of the normalised text so far
  bool prefix = true;
  for (unsigned char raw : server) {
    if (std::isspace(raw)) continue;
    const char c = static_cast<char>(std::tolower(raw));
    if (kept < 4 && c != "127."[kept]) prefix = false;
    ++kept;
    for (size_t i = 0; i < 2; ++i) {
      const std::string_view needle = needles[i];
      // The needles have no repeated prefix that matters ("127.0.0.1" restarts only at '1'), so a
      // mismatch restarts at this character.
      if (c == needle[matched[i]]) {
        if (++matched[i] == needle.size()) return true;
      } else {
        matched[i] = c == needle[0] ? 1 : 0;
      }
    }
  }
  return prefix && kept >= 4;
}

void switch_system_proxy_off() noexcept {
  try {
    (void)release_system_proxy();
  } catch (...) {
    try {
      if (system_proxy_is_ours()) (void)set_system_proxy(false, 0);
    } catch (...) {
    }
  }
}

// The user's own setting -------------------------------------------------------------------------

namespace {

constexpr std::string_view SETTING_HEADER = "orvane kept proxy setting 1";
constexpr std::string_view KEPT_HEADER = "orvane kept proxy setting 2";

std::mutex& kept_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: recovery may run during exit
  return *m;
}
std::filesystem::path& kept_path() {
  static auto* p = new std::filesystem::path;
  return *p;
}
// The server this process last switched the proxy on with (empty: none), for a client without a
// kept file. Its own lock: set_system_proxy notes it while take_system_proxy holds kept_mutex.
std::mutex& written_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::string& written_server() {
  static auto* s = new std::string;
  return *s;
}
std::string written_here() {
  std::lock_guard lock(written_mutex());
  return written_server();
}
void forget_written() {
  std::lock_guard lock(written_mutex());
  written_server().clear();
}
ProcessId g_only_owner = 0;  // under kept_mutex

std::string server_for(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The kept record, or nothing (no file, an unreadable, damaged or oversized one, or something
// other than a regular file under its name).
std::optional<KeptProxy> read_kept(const std::filesystem::path& file) {
  auto bytes = read_regular_file(file, MAX_KEPT_BYTES);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_kept_proxy(**bytes);
}

// The body lines of a setting text (after its first line).
std::optional<ProxySetting> parse_values(std::string_view text) {
  ProxySetting setting;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Every line ends with a line feed: a file cut short is damaged, not a shorter setting.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    auto name = unescape(line.substr(0, eq));
    auto value = unescape(line.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    setting.values.emplace_back(std::move(*name), std::move(*value));
  }
  return setting;
}

std::string format_values(const ProxySetting& setting) {
  std::string out;
  for (const auto& [name, value] : setting.values) out += escape(name) + "=" + escape(value) + "\n";
  return out;
}

// The first line of `text` when it is `prefix` followed by a value; the rest of the text after it.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view prefix) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view value = text.substr(prefix.size(), end - prefix.size());
  text.remove_prefix(end + 1);
  return value;
}

// The record whose proxy this process may release: the kept file's (`from_file` then), else what
// this process wrote.
std::optional<KeptProxy> current_record(const std::filesystem::path& file, bool* from_file = nullptr) {
  if (from_file) *from_file = false;
  if (!file.empty())
    if (auto kept = read_kept(file)) {
      if (from_file) *from_file = true;
      return kept;
    }
  std::string here = written_here();
  if (here.empty()) return std::nullopt;
  return KeptProxy{current_process_id(), std::move(here), {}};
}

bool in_effect_is(const KeptProxy& record) {
  const auto [enable, server] = read_system_proxy();
  return enable != 0 && !record.ours.empty() && server == record.ours;
}

void remove_kept(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  detail::prepare_kept_setting(nullptr, file);
}

// The port of a record's server ("127.0.0.1:2080"), or 0.
int port_of(const std::string& ours) {
  const size_t colon = ours.rfind(':');
  if (colon == std::string::npos) return 0;
  const auto port = parse_process_id(std::string_view(ours).substr(colon + 1));
  return port && *port > 0 && *port <= 65535 ? static_cast<int>(*port) : 0;
}

// The user changed the proxy while it was ours: each value we wrote or removed that still is as we
// left it gets the user's kept value back; what the user set again stays. Values named
// "{group}.{key}" (GNOME's host and port of one protocol) count as one: both as we left them, or
// neither goes back.
Status give_back_untouched(const KeptProxy& record) {
  if (record.user.values.empty()) return {};  // nothing of theirs on record
  auto current = read_proxy_setting();
  if (!current) return Status::failure(current.error());
  const auto ours = proxy_values_of_ours(port_of(record.ours));
  const auto group_of = [](const std::string& name) { return name.substr(0, name.find('.')); };
  const auto untouched = [&](const std::string& name, const std::optional<std::string>& value) {
    const std::string* now = current->find(name);
    return value ? now && *now == *value : now == nullptr;
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> back;
  for (const auto& [name, value] : ours) {
    bool whole_group = true;
    for (const auto& [other, other_value] : ours)
      if (group_of(other) == group_of(name) && !untouched(other, other_value)) whole_group = false;
    if (!whole_group) continue;
    const std::string* user = record.user.find(name);
    if (!value && !user) continue;  // removed nothing there
    back.emplace_back(name, user ? std::optional<std::string>(*user) : std::nullopt);
  }
  if (back.empty()) return {};
  return detail::write_proxy_values(back);
}

// Dead local proxies --------------------------------------------------------------------------

std::mutex& observer_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&)>& dead_proxy_observer() {
  static auto* f = new std::function<void(const std::string&)>;
  return *f;
}

void tell_dead_proxy(const std::string& server) noexcept {
  try {
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard lock(observer_mutex());
      observer = dead_proxy_observer();
    }
    if (observer) observer(server);
  } catch (...) {
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 127.0.0.0/8 written as four decimal numbers, "localhost", or the IPv6 loopback.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// How long a local port may take to accept: a listener on this machine answers at once, a closed
// port is refused at once (Windows retries a refused loopback connection for about a second).
constexpr double LOCAL_PROBE_S = 0.5;

bool accepts(const std::string& host, int port) {
  if (host == "localhost")
    return _port_open("127.0.0.1", port, LOCAL_PROBE_S) || _port_open("::1", port, LOCAL_PROBE_S);
  return _port_open(host, port, LOCAL_PROBE_S);
}

// The server text of the proxy in effect when it is a local proxy whose ports (other than
// `taken_port`, which our own core is about to serve) accept no connection.
std::optional<std::string> dead_local_proxy_except(int taken_port) {
  const auto [enable, server] = read_system_proxy();
  if (enable == 0) return std::nullopt;
  const auto servers = local_proxy_servers(server);
  if (!servers) return std::nullopt;
  for (const auto& [host, port] : *servers)
    if (port != taken_port && accepts(host, port)) return std::nullopt;
  return server;
}

}  // namespace

const std::string* ProxySetting::find(std::string_view name) const {
  for (const auto& [key, value] : values)
    if (key == name) return &value;
  return nullptr;
}

std::string format_proxy_setting(const ProxySetting& setting) {
  return std::string(SETTING_HEADER) + "\n" + format_values(setting);
}

std::optional<ProxySetting> parse_proxy_setting(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != SETTING_HEADER) return std::nullopt;
  return parse_values(text.substr(first + 1));
}

std::string format_kept_proxy(const KeptProxy& kept) {
  return std::string(KEPT_HEADER) + "\nowner=" + std::to_string(kept.owner) + "\nours=" + escape(kept.ours) + "\n" +
         format_values(kept.user);
}

std::optional<KeptProxy> parse_kept_proxy(std::string_view text) {
  if (!take_line(text, std::string(KEPT_HEADER))) return std::nullopt;
  const auto owner_text = take_line(text, "owner=");
  const auto ours_text = take_line(text, "ours=");
  if (!owner_text || !ours_text) return std::nullopt;
  const auto owner = parse_process_id(*owner_text);
  auto ours = unescape(*ours_text);
  auto user = parse_values(text);
  if (!owner || *owner <= 0 || !ours || ours->empty() || !user) return std::nullopt;
  return KeptProxy{*owner, std::move(*ours), std::move(*user)};
}

std::optional<std::vector<std::pair<std::string, int>>> local_proxy_servers(std::string_view server) {
  std::vector<std::pair<std::string, int>> out;
  while (!server.empty()) {
    const size_t end = std::min(server.find(';'), server.size());
    std::string_view entry = trimmed(server.substr(0, end));
    server.remove_prefix(std::min(end + 1, server.size()));
    if (entry.empty()) continue;
    if (const size_t eq = entry.find('='); eq != std::string_view::npos) entry = trimmed(entry.substr(eq + 1));
    if (const size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
    if (const size_t slash = entry.find('/'); slash != std::string_view::npos) entry = entry.substr(0, slash);
    std::string_view host;
    std::string_view port_text;
    if (!entry.empty() && entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string_view::npos || entry.substr(close + 1, 1) != ":") return std::nullopt;
      host = entry.substr(1, close - 1);
      port_text = entry.substr(close + 2);
    } else {
      const size_t colon = entry.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;  // no port: cannot be probed
      host = entry.substr(0, colon);
      port_text = entry.substr(colon + 1);
    }
    const auto port = parse_process_id(port_text);  // a plain decimal
    std::string name = lower(host);
    if (!port || *port < 1 || *port > 65535 || !is_loopback_host(name)) return std::nullopt;
    out.emplace_back(std::move(name), static_cast<int>(*port));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> dead_local_proxy() { return dead_local_proxy_except(0); }

void set_dead_proxy_observer(std::function<void(const std::string& server)> observer) {
  std::lock_guard lock(observer_mutex());
  dead_proxy_observer() = std::move(observer);
}

bool system_proxy_is_ours() {
  std::lock_guard lock(kept_mutex());
  const auto record = current_record(kept_path());
  return record && in_effect_is(*record);
}

void set_kept_proxy_file(const std::filesystem::path& file) {
  std::lock_guard lock(kept_mutex());
  kept_path() = file;
}

std::filesystem::path kept_proxy_file() {
  std::lock_guard lock(kept_mutex());
  return kept_path();
}

void set_kept_proxy_owner(ProcessId owner) {
  std::lock_guard lock(kept_mutex());
  g_only_owner = owner;
}

namespace {
// Take and release of every process that shares the kept file (the client, its guard, the next
// client) run one at a time: an old guard never decides on a record that a newer client is
// replacing. Best effort: without the lock file the work runs anyway.
std::unique_ptr<FileLock> lock_between_processes(const std::filesystem::path& kept) {
  if (kept.empty()) return nullptr;
  try {
    return std::make_unique<FileLock>(std::filesystem::path(kept) += ".lock", 5000);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

Status take_system_proxy(int port) {
  std::lock_guard lock(kept_mutex());
  const std::filesystem::path file = kept_path();
  const auto shared = lock_between_processes(file);
  const std::string ours = server_for(port);
  if (!file.empty()) {
    // A setting of ours (a reconnect, or a start over a leftover) is never kept as the user's: the
    // record, if any, still holds theirs.
    const auto record = current_record(file);
    KeptProxy kept{current_process_id(), ours, {}};
    bool remove_pac = false;
    std::optional<std::string> dead;
    if (record && in_effect_is(*record)) {
      kept.user = record->user;
    } else {
      // A setting that serves no one is not the user's to get back: switched off before it is
      // read, it is kept switched off.
      if ((dead = dead_local_proxy_except(port))) (void)set_system_proxy(false, 0);
      auto current = read_proxy_setting();
      if (!current) return Status::failure("无法读取当前的代理设置：" + current.error());
      kept.user = std::move(*current);
      remove_pac = kept.user.find("AutoConfigURL") != nullptr;
    }
    const Status written = replace_file(file, format_kept_proxy(kept));
    if (!written) return Status::failure("无法保存当前的代理设置：" + written.error());
    detail::prepare_kept_setting(&kept, file);
    if (dead) tell_dead_proxy(*dead);
    if (remove_pac) {
      const Status removed = detail::remove_auto_config();
      if (!removed) return Status::failure("无法移除自动配置脚本（PAC）地址：" + removed.error());
    }
  }
  if (file.empty()) {
    const KeptProxy here{current_process_id(), ours, {}};
    detail::prepare_kept_setting(&here, {});
  }
  return set_system_proxy(true, port);
}

Status release_system_proxy() {
  std::lock_guard lock(kept_mutex());
  const std::filesystem::path file = kept_path();
  const auto shared = lock_between_processes(file);
  bool from_file = false;
  const std::optional<KeptProxy> record = current_record(file, &from_file);
  if (!record) {
    // Nothing of ours is on record: whatever is in effect is the user's. A file under the kept name
    // that is no record of ours (damaged, oversized) is stale.
    std::error_code ec;
    if (!file.empty() && std::filesystem::is_regular_file(file, ec)) remove_kept(file);
    return {};
  }
  // The guard: a record of a newer client is that client's to release.
  if (from_file && g_only_owner != 0 && record->owner != g_only_owner) return {};
  Status result;
  if (!in_effect_is(*record)) {
    // The user changed the proxy while it was ours: theirs stays, what we took goes back.
    result = give_back_untouched(*record);
  } else if (record->user.values.empty()) {
    result = set_system_proxy(false, 0);
  } else {
    result = write_proxy_setting(record->user);
    // At least not pointing at a port that is about to close; the file stays for another try.
    if (!result) {
      (void)set_system_proxy(false, 0);
      return result;
    }
  }
  if (!result) return result;  // the record stays for the next try
  forget_written();
  if (!file.empty()) remove_kept(file);
  return result;
}

std::optional<std::string> switch_off_dead_local_proxy() noexcept {
  try {
    std::optional<std::string> dead;
    {
      std::lock_guard lock(kept_mutex());
      const auto shared = lock_between_processes(kept_path());
      dead = dead_local_proxy();
      if (!dead || !set_system_proxy(false, 0)) return std::nullopt;
    }
    tell_dead_proxy(*dead);
    return dead;
  } catch (...) {
    return std::nullopt;
  }
}

bool wait_for_proxy_notifications(std::chrono::milliseconds timeout) {
  Notifier& n = notifier();
  std::unique_lock lock(n.mutex);
  const std::uint64_t target = n.requested;
  return n.changed.wait_for(lock, timeout, [&] { return n.sent >= target; });
}

namespace detail {

void note_proxy_written(int port) {
  std::lock_guard lock(written_mutex());
  written_server() = server_for(port);
}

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
