/*
 * Holds the state of a simulated proxy core: group choices, connections with their byte counts,
 * and measured delays. route turns a host into an outbound tag, and resolve walks a tag through
 * nested groups to a leaf, using the choices that select and the urltest rounds store. Delay tests
 * run probe_url on pool threads with copies of their input; the result is queued back to the
 * object's own thread, where it updates the history that the rounds compare. Closing through the
 * API only emits a signal, and the entry stays until close_connection is called.
 */
#include "runtime.h"

#include <QHostAddress>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <thread>

#include <curl/curl.h>

namespace orvane::standin {

namespace {

// Position in the severity order, so levels compare as numbers: "warn" is 3 and passes a minimum
// of "info", 2.
int level_rank(const std::string& level) {
  static const char* order[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (int i = 0; i < 7; ++i)
    if (level == order[i]) return i;
  // An unknown name ranks as "info", both as the configured minimum and as the level of a message.
  return 2;
}

}  // namespace

// ---- Logger ------------------------------------------------------------------------------------

Logger::Logger(const Config& cfg, bool color)
    : color_(color),
      timestamp_(cfg.log_timestamp),
      disabled_(cfg.log_disabled),
      min_level_(level_rank(cfg.log_level)),
      out_(stdout) {
  // If the file cannot be opened, output stays on stdout and keeps its colour setting. Once it
  // opens, colour goes off so that no escape sequences land in the file.
  if (!cfg.log_output.empty() && !disabled_) {
    if (std::FILE* f = std::fopen(cfg.log_output.c_str(), "a")) {
      out_ = f;
      own_file_ = true;
      color_ = false;
    }
  }
}

Logger::~Logger() {
  // stdout is not the logger's to close; only a file opened by the constructor is.
  if (own_file_) std::fclose(out_);
}

void Logger::log(const std::string& level, const std::string& message, std::uint32_t id,
                 std::chrono::steady_clock::time_point since) {
  if (disabled_ || level_rank(level) < min_level_) return;
  std::string name = level;
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  if (color_) {
    const char* code = level == "error" || level == "fatal" || level == "panic" ? "31"
                       : level == "warn"                                        ? "33"
                       : level == "info"                                        ? "36"
                                                                                : "37";
    name = std::string("\x1b[") + code + "m" + name + "\x1b[0m";
  }
  std::string text = message;
  if (id != 0) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    char span[32];
    // 950 prints as "950ms", 1234 as "1.23s".
    if (ms < 1000)
      std::snprintf(span, sizeof span, "%lldms", static_cast<long long>(ms));
    else
      std::snprintf(span, sizeof span, "%.2fs", ms / 1000.0);
    text = "[" + std::to_string(id) + " " + span + "] " + text;
  }
  std::string line;
  if (timestamp_) {
    const QDateTime now = QDateTime::currentDateTime();
    // Minutes east of UTC. The sign is taken from the whole offset and the parts from its absolute
    // value: -210 gives "-0330", and -30 still gives "-0030".
    const int offset = now.offsetFromUtc() / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    line = std::string(zone) + " " + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + " " + name +
           " " + text;
  } else {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    // Without timestamps the line carries whole seconds since the logger was built, as in
    // "INFO[0007] ".
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "[%04lld] ", static_cast<long long>(secs));
    line = name + stamp + text;
  }
  line += "\n";
  // The line goes out in one write, newline included, and is flushed so that a process reading the
  // output sees it at once.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

// ---- Runtime -----------------------------------------------------------------------------------

Runtime::Runtime(Config cfg, Knobs knobs, Logger& log) : cfg_(std::move(cfg)), knobs_(std::move(knobs)), log_(log) {
  // A probe blocks its thread until it ends, so this caps how many run at once. Further ones wait
  // in the queue, and that wait is not part of their measured delay.
  pool_.setMaxThreadCount(64);
  for (const auto& o : cfg_.outbounds)
    if (o.type == "selector") selected_[o.tag] = o.default_member.empty() ? o.members.front() : o.default_member;
}

std::string Runtime::now_of(const Outbound& group) const {
  if (group.type == "selector") {
    auto it = selected_.find(group.tag);
    return it == selected_.end() ? std::string() : it->second;
  }
  if (group.type == "urltest") {
    auto it = urltest_now_.find(group.tag);
    return it == urltest_now_.end() ? std::string() : it->second;
  }
  return {};
}

// Tags are inserted at the front, so a group "a" that uses "b" yields {"b", "a"}. Returns null for
// an unknown tag. The result points into cfg_.
const Outbound* Runtime::resolve(const std::string& tag, std::vector<std::string>& chain) const {
  const Outbound* o = cfg_.find(tag);
  // A path without a cycle visits each outbound at most once, so this bound cuts off only groups
  // that contain each other; those end in null.
  for (std::size_t depth = 0; o && depth <= cfg_.outbounds.size(); ++depth) {
    chain.insert(chain.begin(), o->tag);
    if (!o->is_group()) return o;
    std::string next = now_of(*o);
    if (next.empty() && !o->members.empty()) next = o->members.front();  // urltest before its first round
    o = cfg_.find(next);
  }
  return nullptr;
}

// Accepts literal addresses only. A host name is not looked up and counts as not private.
bool is_private_address(const std::string& host) {
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(host))) return false;
  if (a.isLoopback()) return true;
  if (a.protocol() == QAbstractSocket::IPv4Protocol) {
    const quint32 v = a.toIPv4Address();
    return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8 || (v >> 16) == 0xA9FE || (v >> 24) == 0 ||
           (v >> 28) >= 0xE;  // link-local, unspecified, multicast and reserved are not public either
  }
  const Q_IPV6ADDR b = a.toIPv6Address();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF || a.isNull();
}

// The first rule that yields a target wins. A matching rule with another action, or a route
// without an outbound, is passed over and the search goes on.
std::pair<std::string, std::string> Runtime::route(const std::string& host) const {
  for (const auto& r : cfg_.rules) {
    if (r.other_conditions || !r.rule_set.empty()) continue;  // the stand-in evaluates only ip_is_private
    if (!r.ip_is_private || !is_private_address(host)) continue;
    if (r.action == "reject") return {"block", r.text};
    if (r.action == "route" && !r.outbound.empty()) return {r.outbound, r.text};
  }
  return {cfg_.default_outbound(), "final"};
}

bool Runtime::select(const std::string& group, const std::string& member) {
  const Outbound* g = cfg_.find(group);
  if (!g || g->type != "selector") return false;
  // Checked before anything is stored, so selected_ keeps its old choice when the member is not in
  // the group.
  if (std::find(g->members.begin(), g->members.end(), member) == g->members.end()) return false;
  selected_[group] = member;
  log_.log("info", "outbound/selector[" + group + "]: selected " + member);
  return true;
}

// The pointer refers to the map entry, which the tag's next failed test erases; use it at once and
// don't keep it.
const Runtime::History* Runtime::history_of(const std::string& tag) const {
  auto it = history_.find(tag);
  return it == history_.end() ? nullptr : &it->second;
}

// `done` may run before this returns, when the tag has no leaf or the time-out is not positive.
// Otherwise it runs later from the event loop.
void Runtime::delay_test(const std::string& tag, const std::string& url, long timeout_ms,
                         std::function<void(ProbeOutcome, int)> done) {
  std::vector<std::string> chain;
  const Outbound* leaf = resolve(tag, chain);
  // Results are filed under the leaf's tag, not the group's, so testing a group refreshes the
  // member behind it. A failure erases the old entry, which makes a missing entry mean "not usable
  // now".
  auto finish = [this, done, stored = leaf ? leaf->tag : tag](ProbeOutcome outcome, int delay) {
    if (outcome == ProbeOutcome::ok && delay > 0) {
      history_[stored] = {QDateTime::currentDateTime(), delay};
    } else {
      history_.erase(stored);
      if (outcome == ProbeOutcome::ok) outcome = ProbeOutcome::failed;  // 0 ms counts as a failure
    }
    done(outcome, delay);
  };
  if (!leaf) return finish(ProbeOutcome::failed, 0);
  if (timeout_ms <= 0) return finish(ProbeOutcome::timeout, 0);
  if (!leaf->carries_traffic() && leaf->type != "block") {
    // a server that never answers: the request runs into its time-out
    QTimer::singleShot(static_cast<int>(timeout_ms), this, [finish] { finish(ProbeOutcome::timeout, 0); });
    return;
  }
  // The task works on copies, so the pool thread reads neither cfg_ nor knobs_.
  const Outbound copy = *leaf;
  const Knobs knobs = knobs_;
  const std::string target = url;
  pool_.start([this, copy, knobs, target, timeout_ms, finish] {
    const ProbeResult r = probe_url(copy, target, timeout_ms, knobs);
    // finish changes history_, so it has to run on this object's thread and not on the pool's.
    QMetaObject::invokeMethod(
        this, [finish, r] { finish(r.outcome, r.delay_ms); }, Qt::QueuedConnection);
  });
}

// Works from its arguments alone, which lets several run in parallel. The clock starts before the
// artificial pause, so the pause is part of the reported delay.
ProbeResult probe_url(const Outbound& leaf, const std::string& url, long timeout_ms, const Knobs& knobs) {
  ProbeResult result;
  const auto start = std::chrono::steady_clock::now();
  if (leaf.type == "block") {
    result.error = "blocked";
    return result;
  }
  long budget = timeout_ms;
  if (knobs.delay_extra_ms > 0) {
    // The pause uses up the time-out: with 5000 ms and an extra 300 the request gets 4700, and
    // with an extra 6000 it sleeps 5000 and reports a time-out without any request.
    const long pause = std::min(knobs.delay_extra_ms, timeout_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    budget -= pause;
    if (budget <= 0) {
      result.outcome = ProbeOutcome::timeout;
      return result;
    }
  }
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  curl_slist* connect_to = nullptr;
  // Host map: "host:port" entries first, then bare host names for the URL's port.
  for (const auto& [from, to] : knobs.host_map) {
    const std::string entry = from.find(':') == std::string::npos ? from + "::" + to : from + ":" + to;
    connect_to = curl_slist_append(connect_to, entry.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // libcurl may otherwise use signals for time-outs, which does not work with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget);
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (!knobs.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, knobs.ca_file.c_str());
  std::string proxy;
  if (leaf.type == "socks") {
    // With socks5h the proxy resolves the host name, not this machine.
    proxy = "socks5h://" + leaf.server + ":" + std::to_string(leaf.server_port);
  } else if (leaf.type == "http") {
    proxy = "http://" + leaf.server + ":" + std::to_string(leaf.server_port);
    // Uses CONNECT for plain http URLs too, so the proxy passes bytes through rather than handling
    // the request itself.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  }
  if (!proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!leaf.username.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, leaf.username.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, leaf.password.c_str());
    }
  } else {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The list must outlive the transfer, because libcurl keeps only the pointer.
  curl_slist_free_all(connect_to);
  // An HTTP error status still counts as ok, since libcurl reports it as a completed transfer.
  if (code == CURLE_OK) {
    result.outcome = ProbeOutcome::ok;
    result.delay_ms = static_cast<int>(std::min<long long>(
        65535,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  } else {
    result.outcome = code == CURLE_OPERATION_TIMEDOUT ? ProbeOutcome::timeout : ProbeOutcome::failed;
    result.error = curl_easy_strerror(code);
  }
  return result;
}

void Runtime::start_urltests() {
  for (const auto& o : cfg_.outbounds) {
    if (o.type != "urltest") continue;
    const std::string tag = o.tag;
    _urltest_round(tag);
    auto* timer = new QTimer(this);
    // An interval of 200 ms becomes 1000. The upper bound of a day also keeps the value within
    // int.
    timer->setInterval(static_cast<int>(std::clamp<std::int64_t>(o.interval_ms, 1000, 24LL * 3600 * 1000)));
    connect(timer, &QTimer::timeout, this, [this, tag] { _urltest_round(tag); });
    timer->start();
  }
}

void Runtime::_urltest_round(const std::string& group) {
  const Outbound* g = cfg_.find(group);
  if (!g) return;
  // Counts down the answers of this round only, so overlapping rounds don't mix. It starts at the
  // full member count because delay_test can call back at once, and a growing count could end the
  // round too early.
  auto pending = std::make_shared<std::size_t>(g->members.size());
  const std::vector<std::string> members = g->members;
  const int tolerance = g->tolerance;
  for (const auto& m : members) {
    delay_test(m, g->url, 5000, [this, pending, members, group, tolerance](ProbeOutcome, int) {
      if (--*pending != 0) return;
      // Round over: keep the current member unless another one beats it by more than the tolerance.
      std::string best;
      int best_delay = 0;
      const std::string current = urltest_now_[group];
      if (const History* h = current.empty() ? nullptr : history_of(current)) {
        best = current;
        best_delay = h->delay;
      }
      for (const auto& m : members) {
        const History* h = history_of(m);
        if (!h) continue;
        // With the current member at 120 ms and a tolerance of 50, a rival at 80 loses (120 > 130
        // is false) and one at 60 wins (120 > 110). A best_delay of 0 means nothing measured yet.
        if (best_delay == 0 || best_delay > h->delay + tolerance) {
          best = m;
          best_delay = h->delay;
        }
      }
      // No member has a measurement: stay with the current one, or take the first.
      if (best.empty()) best = current.empty() ? members.front() : current;
      if (best != current)
        log_.log("info", "outbound/urltest[" + group + "]: outbound " + best +
                             " available: " + std::to_string(best_delay) + "ms");
      urltest_now_[group] = best;
    });
  }
}

// Replaces any id and start time the caller filled in. The id is copied out before the move
// empties `c`.
QString Runtime::open_connection(Connection c) {
  c.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  c.start = QDateTime::currentDateTime();
  const QString id = c.id;
  connections_[id] = std::move(c);
  return id;
}

// The totals grow even when the connection is already gone, so late bytes are still counted.
void Runtime::add_traffic(const QString& id, std::uint64_t up, std::uint64_t down) {
  upload_total_ += up;
  download_total_ += down;
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second.upload += up;
  it->second.download += down;
}

void Runtime::close_connection(const QString& id) { connections_.erase(id); }

bool Runtime::close_connection_by_api(const QString& id) {
  if (!connections_.count(id)) return false;
  emit connection_close_requested(id);
  return true;
}

void Runtime::close_all_by_api() {
  // The ids are copied first, because a slot may call close_connection during the emit and erase
  // entries from the map being walked.
  std::vector<QString> ids;
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (const auto& id : ids) emit connection_close_requested(id);
}

}  // namespace orvane::standin
