#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fatal_handler_internal.h"
#include "platform/files.h"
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

bool system_proxy_is_ours() {
  const auto [enable, server] = read_system_proxy();
  return enable != 0 && is_local_proxy(server);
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

constexpr std::string_view KEPT_HEADER = "orvane kept proxy setting 1";
// A kept file is a few hundred bytes; anything far larger is not ours.
constexpr size_t MAX_KEPT_BYTES = 1 << 20;

std::mutex& kept_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: recovery may run during exit
  return *m;
}
std::filesystem::path& kept_path() {
  static auto* p = new std::filesystem::path;
  return *p;
}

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

// The kept setting, or nothing (no file, an unreadable or damaged one).
std::optional<ProxySetting> read_kept(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes || !*bytes || (*bytes)->size() > MAX_KEPT_BYTES) return std::nullopt;
  return parse_proxy_setting(**bytes);
}

void remove_kept(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  detail::prepare_kept_setting(nullptr, file);
}

}  // namespace

const std::string* ProxySetting::find(std::string_view name) const {
  for (const auto& [key, value] : values)
    if (key == name) return &value;
  return nullptr;
}

std::string format_proxy_setting(const ProxySetting& setting) {
  std::string out(KEPT_HEADER);
  out += '\n';
  for (const auto& [name, value] : setting.values) out += escape(name) + "=" + escape(value) + "\n";
  return out;
}

std::optional<ProxySetting> parse_proxy_setting(std::string_view text) {
  const size_t first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != KEPT_HEADER) return std::nullopt;
  text.remove_prefix(first + 1);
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

void set_kept_proxy_file(const std::filesystem::path& file) {
  std::lock_guard lock(kept_mutex());
  kept_path() = file;
}

std::filesystem::path kept_proxy_file() {
  std::lock_guard lock(kept_mutex());
  return kept_path();
}

Status take_system_proxy(int port) {
  std::lock_guard lock(kept_mutex());
  const std::filesystem::path file = kept_path();
  // A setting of ours (a reconnect, or a start over a leftover) is never kept: the kept file, if
  // any, still holds the user's.
  if (!file.empty() && !system_proxy_is_ours()) {
    auto current = read_proxy_setting();
    if (!current) return Status::failure("the proxy setting in effect could not be read: " + current.error());
    const Status kept = replace_file(file, format_proxy_setting(*current));
    if (!kept) return Status::failure("the proxy setting in effect could not be kept: " + kept.error());
    detail::prepare_kept_setting(&*current, file);
    if (current->find("AutoConfigURL")) {
      const Status removed = detail::remove_auto_config();
      if (!removed)
        return Status::failure("the automatic configuration address could not be removed: " + removed.error());
    }
  }
  return set_system_proxy(true, port);
}

Status release_system_proxy() {
  std::lock_guard lock(kept_mutex());
  const std::filesystem::path file = kept_path();
  const std::optional<ProxySetting> kept = file.empty() ? std::nullopt : read_kept(file);
  if (!system_proxy_is_ours()) {
    // Someone else's proxy (or none): not ours to touch. A kept setting is stale then.
    if (!file.empty()) remove_kept(file);
    return {};
  }
  if (!kept) {
    if (!file.empty()) remove_kept(file);
    return set_system_proxy(false, 0);
  }
  const Status restored = write_proxy_setting(*kept);
  if (!restored) {
    // At least not pointing at a port that is about to close; the file stays for another try.
    (void)set_system_proxy(false, 0);
    return restored;
  }
  remove_kept(file);
  return {};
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
