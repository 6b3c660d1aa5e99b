#include "engine/engine.h"

#include <QDateTime>
#include <QFileDevice>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "common/text.h"
#include "engine/config_error.h"
#include "coremgr/core_installer.h"
#include "engine/core_path.h"
#include "engine/json_values.h"
#include "engine/outbound.h"
#include "log/app_logger.h"
#include "nodes/text_util.h"
#include "platform/child_process.h"
#include "platform/port_owner.h"
#include "platform/ports.h"
#include "platform/system_proxy.h"

namespace orvane {

namespace {

namespace fs = std::filesystem;
// The core's output is outside text: the node parsers' UTF-8 and case helpers serve it too.
using nodes::detail::_ascii_lower;
using nodes::detail::_utf8_clean;

std::atomic<Engine*> g_current{nullptr};
std::atomic<void (*)() noexcept> g_emergency_proxy_off{nullptr};

std::string utf8_path(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path path_from(const QString& q) { return fs::path(q.toStdU16String()); }

// The first `n` characters (code points) of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// The last `n` characters (code points) of UTF-8 text.
std::string last_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80 && ++count == n) return s.substr(i - 1);
  }
  return s;
}

bool contains_any(const std::string& lower, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

void remove_all(std::string& s, const std::string& what) {
  for (std::size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
}

// "\[[0-9;]*m": what is left of colour codes once the escape characters are gone.
std::string remove_colour_rests(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') {
      std::size_t j = i + 1;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string now_text() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

bool hand_made(const Json& node) { return !_truthy_field(node, "source_sub"); }

std::string node_name(const Json& node) { return node.is_object() ? _text_field(node, "name") : std::string(); }

// What the core wrote in this run: the core log's tail after the last launch banner (earlier runs'
// lines, such as a "listening at" of a healthy start, would pass for this run's port conflict).
std::string since_banner(const std::string& tail) {
  const std::size_t banner = tail.rfind("] sing-box 启动，配置 ");
  if (banner == std::string::npos) return tail;
  std::size_t at = tail.find('\n', banner);                   // the end of the banner's text line
  if (at != std::string::npos) at = tail.find('\n', at + 1);  // the end of its closing rule
  return at == std::string::npos ? std::string() : tail.substr(at + 1);
}

void sleep_for_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

}  // namespace

int setting_port(const Json& settings, const char* key, int fallback) {
  try {
    if (settings.is_object() && settings.contains(key)) {
      const std::int64_t v = _to_int(settings[key], key);
      if (v >= 1 && v <= 65535) return static_cast<int>(v);
    }
  } catch (const ConfigError&) {
  }
  return fallback;
}

std::string left_out_reason(const Json& node) {
  if (!node.is_object()) return {};
  if (const std::string marked = _text_field(node, UNUSABLE_KEY); !marked.empty()) return marked;
  if (_truthy_field(node, "unusable")) {
    const auto it = node.find("unusable");
    return it->is_string() ? it->get<std::string>() : std::string("节点不可用");
  }
  try {
    return unusable_reason(node);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

constexpr const char* CANCELLED = "连接已取消";

}  // namespace

// ---- texts ----

std::string _strip_ansi(const std::string& text) {
  // "\x1b\[[0-9;?]*[ -/]*[@-~]"
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?')) ++j;
      while (j < text.size() && text[j] >= ' ' && text[j] <= '/') ++j;
      if (j < text.size() && text[j] >= '@' && text[j] <= '~') {
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string _summarize_err(const std::string& text) {
  std::string clean = remove_colour_rests(_strip_ansi(text));
  for (const char* box : {"┌", "└", "│"}) remove_all(clean, box);
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    const std::string line = std::string(trim_ascii(std::string_view(clean).substr(start, end - start)));
    if (!line.empty() && contains_any(_ascii_lower(line), {"fatal", "error", "invalid", "missing"}))
      return cut_chars(line, 300);
    start = end + 1;
  }
  const std::string whole = cut_chars(std::string(trim_ascii(clean)), 300);
  return whole.empty() ? std::string("未知错误") : whole;
}

std::string _core_reason(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string::npos) return text;
  auto is_digit = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  // An optional time stamp: "+0800 2026-12-16 10:00:00 ".
  if ((text[i] == '+' || text[i] == '-') && is_digit(i + 1) && is_digit(i + 4) && i + 5 < text.size() &&
      text[i + 5] == ' ') {
    std::size_t k = i + 6;
    for (int fields = 0; fields < 2 && k != std::string::npos; ++fields) {
      k = text.find(' ', k);
      if (k != std::string::npos) ++k;
    }
    if (k == std::string::npos) return text;
    i = k;
  }
  // The level tag: "FATAL[0000] ".
  std::size_t k = i;
  while (k < text.size() && text[k] >= 'A' && text[k] <= 'Z') ++k;
  if (k == i || k >= text.size() || text[k] != '[') return text;
  std::size_t d = k + 1;
  while (is_digit(d)) ++d;
  if (d == k + 1 || d + 1 >= text.size() || text[d] != ']' || text[d + 1] != ' ') return text;
  return text.substr(d + 2);
}

std::optional<std::string> _node_problem(const Json& node) {
  if (!node.is_object()) return std::string("不是节点记录");
  // Whole-number fields: a value that is not one would stop the whole configuration.
  for (const char* key : {"port", "alterId", "up_mbps", "down_mbps"}) {
    const auto it = node.find(key);
    if (it == node.end()) continue;
    std::int64_t v = 0;
    try {
      v = _to_int(*it, key);
    } catch (const ConfigError&) {
      return std::string(key) + " 不是整数";
    }
    if (std::string_view(key) == "port" && (v < 0 || v > 65535))
      return std::string("端口超出范围：") + std::to_string(v);
  }
  return std::nullopt;
}

namespace {

// Whether two versions of a node give the core the same thing to check (a latency figure or an
// earlier mark may differ; a changed setting may not).
bool _same_for_core(const Json& a, const Json& b) {
  auto core_view = [](const Json& node) {
    try {
      return is_endpoint_node(node) ? node_to_endpoint(node, "n") : node_to_outbound(node, "n");
    } catch (...) {
      Json raw = node;
      raw.erase(UNUSABLE_KEY);
      return raw;
    }
  };
  return core_view(a) == core_view(b);
}

}  // namespace

void _kill_stale_main_core(const fs::path& cfg_file) {
  try {
    kill_stale_cores(core_exe_name(), utf8_path(cfg_file));
  } catch (...) {
  }
}

// ---- the store side ----

void apply_start_result(Store& store, const StartResult& result) {
  try {
    for (const auto& id : result.removed_ids) {
      try {
        store.delete_node(id);
      } catch (const std::exception&) {
      }
    }
    for (std::size_t i = 0; i < result.unusable.size(); ++i) {
      const auto& [id, why] = result.unusable[i];
      Json* node = store.find_node(id);
      if (!node || !node->is_object()) continue;
      if (i < result.unusable_as_checked.size() && !_same_for_core(*node, result.unusable_as_checked[i])) continue;
      (*node)[UNUSABLE_KEY] = why;
    }
    if (result.mixed_port > 0 && result.api_port > 0) {
      store.settings()["mixed_port"] = result.mixed_port;
      store.settings()["api_port"] = result.api_port;
    }
    store.try_save();
  } catch (...) {
  }
}

// ---- Engine ----

Engine::Engine(Paths paths, LogCallback log_cb) : _paths(std::move(paths)), _log_cb(std::move(log_cb)) {
  _cfg_file = _paths.data_dir / "run-config.json";
  g_current.store(this);
}

Engine::~Engine() {
  stop();
  Engine* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Engine::_log(const std::string& text) const {
  try {
    if (_log_cb)
      _log_cb(text);
    else
      std::cout << text << std::endl;
  } catch (...) {
  }
}

Status Engine::_set_proxy(bool enable, int port) const noexcept {
  try {
    // The system proxy is ours only while connected: the user's own setting is kept on the way in
    // and given back on the way out.
    if (_paths.set_proxy) return _paths.set_proxy(enable, port);
    return enable ? take_system_proxy(port) : release_system_proxy();
  } catch (const std::exception& e) {
    return Status::failure(e.what());
  } catch (...) {
    return Status::failure("未知错误");
  }
}

bool Engine::running() const {
  std::shared_ptr<ChildProcess> proc;
  {
    std::lock_guard lock(_run_mutex);
    proc = _proc;
  }
  return proc && !proc->poll().has_value();
}

bool Engine::user_running() const { return _owner.load() == CoreOwner::user && running(); }

bool Engine::healthcheck() const {
  std::shared_ptr<ChildProcess> proc;
  {
    std::lock_guard lock(_run_mutex);
    proc = _proc;
  }
  return proc && proc->poll().has_value();
}

ProcessId Engine::core_pid() const {
  std::lock_guard lock(_run_mutex);
  return _proc ? _proc->pid() : 0;
}

std::string Engine::secret() const {
  std::lock_guard lock(_run_mutex);
  return _secret;
}

ConfigOptions Engine::_config_options(const std::string& secret) const {
  ConfigOptions options;
  options.resource_dir = _paths.resource_dir;
  options.secret = secret;
  return options;
}

fs::path Engine::_core_log_path() const {
  return _paths.core_log.empty() ? path_from(app_logger::core_log_path()) : _paths.core_log;
}

Result<WrittenConfig> Engine::write_config(const std::vector<Json>& nodes, const Json& settings,
                                           const Json& selected) const {
  try {
    return orvane::write_config(std::span<const Json>(nodes), settings, selected, _paths.data_dir,
                                _config_options(_next_secret));
  } catch (const ConfigError& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(std::string("写入配置文件失败：") + e.what());
  }
}

namespace {

// "the core cannot run" with its exit code: decimal, or hexadecimal where it is a system status
// (Windows' codes such as 0xC0000135, a library not found, come out negative).
std::string core_cannot_run_message(std::optional<int> code) {
  std::string shown = "无";
  if (code && *code >= 0 && *code < 256) {
    shown = std::to_string(*code);
  } else if (code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(*code));
    shown = hex;
  }
  return "sing-box 核心无法运行（退出码 " + shown + "，没有任何输出）：请确认核心文件完整、与本系统匹配";
}

}  // namespace

Result<CheckOutcome> Engine::check_config(const Json& config, const std::function<bool()>& aborted) const {
  fs::path check_file = _cfg_file;  // never through string(): Windows narrows it to the ANSI code page
  check_file += ".check.json";
  const std::string text = config.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    QSaveFile file(QString::fromStdU16String(check_file.u16string()));
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ok = ok && file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
    ok = ok && file.commit();
    if (!ok) return fail("写入检查配置失败：" + utf8_path(check_file) + "：" + file.errorString().toStdString());
  }
  const fs::path exe = core_file_in_use(_paths.resource_dir);
  if (exe.empty()) return fail(core_missing_message(_paths.resource_dir));
  ChildOptions options;
  options.args = {utf8_path(exe), "check", "-c", utf8_path(check_file)};
  options.output = ChildOutput::separate;
  auto started = ChildProcess::start(options);
  if (!started) return fail(started.error());
  const std::shared_ptr<ChildProcess> child(std::move(*started));
  std::string out, err;
  std::thread read_out([&] { out = child->read_all(ChildProcess::Stream::out); });
  std::thread read_err([&] { err = child->read_all(ChildProcess::Stream::err); });
  // Waits in short steps so that a stop or a cancel ends the check at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CHECK_TIMEOUT_MS);
  std::optional<int> code;
  bool timed_out = false, cancelled = false;
  while (!(code = child->wait(50))) {
    if (aborted && aborted()) {
      cancelled = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
  }
  if (!code) {
    child->terminate();
    code = child->wait(5000);
  }
  read_out.join();
  read_err.join();
  if (cancelled) return fail(CANCELLED);
  if (timed_out) return fail("核心检查配置超时（20 秒）");
  if (code == 0) return CheckOutcome{true, {}};
  std::string said = _strip_ansi(_utf8_clean(trim_ascii(err).empty() ? out : err, false));
  // Not a verdict on the configuration: the core ended without a word (it could not run at all).
  if (trim_ascii(said).empty()) return fail(core_cannot_run_message(code));
  return CheckOutcome{false, std::move(said)};
}

Result<PruneResult> Engine::prune_invalid_nodes(const std::vector<Json>& nodes, const Json& settings,
                                                const Json& selected, const std::function<bool()>& aborted) const {
  PruneResult result;
  if (Status checked = prune_into(result, nodes, settings, selected, aborted); !checked) return fail(checked.error());
  return result;
}

Status Engine::prune_into(PruneResult& result, const std::vector<Json>& nodes, const Json& settings,
                          const Json& selected, const std::function<bool()>& aborted) const {
  result = PruneResult{};
  const std::size_t total = nodes.size();
  std::size_t removed_hand_made = 0;
  bool over_limit = false;
  auto remove = [&](const Json& node, const std::string& why) {
    result.removed.push_back(node);
    const std::string reason = cut_chars(std::string(trim_ascii(_core_reason(why))), 160);
    result.removed_why.push_back(reason);
    if (over_limit) {
      _log("节点「" + node_name(node) + "」配置无效，已标为不可用：" + reason);
      return;
    }
    if (hand_made(node)) ++removed_hand_made;
    _log("节点「" + node_name(node) + "」配置无效，已自动跳过：" + reason);
    if (removed_hand_made > MAX_PRUNED_HAND_MADE || result.removed.size() * 2 > total) {
      // A wrong or outdated core rejects whole node types: from here on nodes are only marked.
      over_limit = true;
      result.within_limit = result.removed.size() - 1;
      _log("无效节点过多（" + std::to_string(result.removed.size()) + " / " + std::to_string(total) +
           "），已停止删除节点，其余无效节点只标为不可用");
    }
  };
  auto done = [&](Status status) {
    if (!over_limit) result.within_limit = result.removed.size();
    return status;
  };

  result.kept.reserve(nodes.size());
  for (const Json& node : nodes) {
    if (std::string why = left_out_reason(node); !why.empty()) {  // left out, not deleted
      result.left_out.emplace_back(node_name(node), std::move(why));
      continue;
    }
    if (auto problem = _node_problem(node)) {
      remove(node, *problem);
    } else {
      result.kept.push_back(node);
    }
  }

  const ConfigOptions options = _config_options(_next_secret);
  for (std::size_t pass = 0; pass <= nodes.size(); ++pass) {
    if (aborted && aborted()) return done(Status::failure(CANCELLED));
    Json config;
    try {
      config = build_config(std::span<const Json>(result.kept), settings, selected, options);
    } catch (const ConfigError& e) {
      return done(Status::failure(e.what()));
    }
    ++result.core_checks;
    auto outcome = check_config(config, aborted);
    if (!outcome) return done(Status::failure(outcome.error()));
    if (outcome->accepted) return done({});
    const std::string& text = outcome->text;
    const auto blamed = node_for_core_error(std::span<const Json>(result.kept), config, text);
    if (!blamed) return done(Status::failure("配置错误且无法定位到具体节点：" + cut_chars(text, 300)));
    const Json node = result.kept[blamed->node_index];
    result.kept.erase(result.kept.begin() + static_cast<std::ptrdiff_t>(blamed->node_index));
    remove(node, text);
  }
  return done({});
}

std::string Engine::_read_err(int wait_ms) const {
  if (wait_ms > 0) sleep_for_ms(wait_ms);
  try {
    std::ifstream in(_core_log_path(), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff take = std::min<std::streamoff>(size, 3000 * 4);
    in.seekg(size - take);
    std::string tail(static_cast<std::size_t>(take), '\0');
    in.read(tail.data(), take);
    tail.resize(static_cast<std::size_t>(in.gcount()));
    return last_chars(_utf8_clean(tail, false), 3000);
  } catch (...) {
    return {};
  }
}

void Engine::_pump_core(std::shared_ptr<ChildProcess> child, std::shared_ptr<std::ofstream> log) {
  try {
    std::string raw;
    while (child->read_line(raw)) {
      const std::string line = _utf8_clean(raw, false);
      if (log && *log) {
        *log << line << "\r\n";
        log->flush();
      }
      if (contains_any(_ascii_lower(line), {"fatal", "[error]", " error ", "error:", "panic", "failed to",
                                            "connection refused", "timeout", "no such host"})) {
        const std::string clean = std::string(trim_ascii(_strip_ansi(line)));
        if (!clean.empty()) _log("[核心] " + cut_chars(clean, 300));
      }
    }
  } catch (...) {
  }
}

void Engine::_close_run() {
  std::shared_ptr<ChildProcess> proc;
  std::thread pump;
  std::shared_ptr<std::ofstream> log;
  {
    std::lock_guard lock(_run_mutex);
    _native.store(0);
    proc = std::move(_proc);
    pump = std::move(_pump);
    log = std::move(_core_fp);
    _secret.clear();
  }
  if (proc && !proc->poll()) {
    proc->terminate();
    if (!proc->wait(5000)) proc->terminate();
  }
  if (pump.joinable()) pump.join();
  if (log) log->close();
}

void Engine::stop(bool proxy_off) noexcept {
  try {
    _stop_epoch.fetch_add(1);  // every start begun before now gives up at its next step
    std::unique_lock lock(_start_mutex, std::defer_lock);
    const bool locked = lock.try_lock_for(std::chrono::milliseconds(STOP_WAIT_MS));
    if (proxy_off) (void)_set_proxy(false, 0);  // first: never leave the proxy pointing at a dead port
    _proxy_managed.store(false);
    _owner.store(CoreOwner::none);
    if (locked) {
      _close_run();
      return;
    }
    // A start step that cannot be interrupted still runs: end the core it may have launched; the
    // start sees the stop and cleans up after itself.
    std::shared_ptr<ChildProcess> proc;
    {
      std::lock_guard run_lock(_run_mutex);
      proc = _proc;
    }
    if (proc) proc->terminate();
  } catch (...) {
  }
}

void Engine::stop_silent_run(std::uint64_t run) noexcept {
  try {
    std::unique_lock lock(_start_mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(STOP_WAIT_MS))) return;
    if (_run.load() != run || _owner.load() != CoreOwner::test) return;  // taken over, or another run
    _owner.store(CoreOwner::none);
    _close_run();
  } catch (...) {
  }
}

void Engine::emergency_stop() noexcept {
  if (auto off = g_emergency_proxy_off.load())
    off();
  else
    (void)_set_proxy(false, 0);
  ChildProcess::emergency_kill(_native.exchange(0));
}

void Engine::emergency_stop_current() noexcept {
  if (Engine* engine = g_current.load()) engine->emergency_stop();
}

void Engine::set_emergency_proxy_off(void (*off)() noexcept) noexcept { g_emergency_proxy_off.store(off); }

// ---- start, phase by phase ----

// One start's state, shared by its phases.
struct Engine::StartRun {
  StartRun(const ProfileSnapshot& profile_, bool manage_proxy_, std::function<bool()> aborted_)
      : profile(profile_), manage_proxy(manage_proxy_), aborted(std::move(aborted_)) {}

  const ProfileSnapshot& profile;
  bool manage_proxy;
  std::function<bool()> aborted;
  StartResult result;
  Json settings;  // the profile's settings with the ports of the current attempt
  Json selected;  // the stored node, or null once the clean-up has taken it out
  int want_mixed = 0;
  int want_api = 0;
  std::filesystem::path exe;
  bool tun_mode = false;
  bool sys_proxy = true;
  bool retried_ports = false;  // the one retry with other ports is used

  // A silent start (the through-core test) never touches the system proxy, on failure neither.
  void proxy_off(const Engine& engine) const {
    if (manage_proxy) (void)engine._set_proxy(false, 0);
  }
  bool cancelled() {
    if (!aborted()) return false;
    result.message = CANCELLED;
    return true;
  }
};

StartResult Engine::start(const ProfileSnapshot& profile, bool manage_proxy, const std::atomic<bool>* cancel) {
  const std::uint64_t epoch = _stop_epoch.load();
  StartRun run{profile, manage_proxy,
               [this, epoch, cancel] { return _stop_epoch.load() != epoch || (cancel && cancel->load()); }};
  std::unique_lock lock(_start_mutex, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50)))
    if (run.cancelled()) return run.result;
  run.tun_mode = _truthy_field(profile.settings, "tun_mode");
  // `sys_proxy` off: the user points programs at the local port; the system proxy stays theirs.
  run.sys_proxy = setting_value(profile.settings, "sys_proxy") != Json(false);
  if (run.cancelled() || _reuse_running(run)) return run.result;
  _close_run();  // a core that died by itself: drop what is left of it
  _owner.store(CoreOwner::none);
  _launch(run);
  return run.result;
}

void Engine::_launch(StartRun& run) {
  StartResult& result = run.result;
  // From here on a failed start leaves no check copy behind.
  fs::path check_file = _cfg_file;  // never through string(): Windows narrows it to the ANSI code page
  check_file += ".check.json";
  struct CheckFileCleanup {
    const StartResult& result;
    const fs::path& file;
    ~CheckFileCleanup() {
      if (result.ok) return;
      std::error_code ec;
      fs::remove(file, ec);
    }
  } cleanup{result, check_file};

  // A core downloaded while the previous one ran waits beside it as ".new": it takes over now.
  for (const fs::path& dir : {core_folder(_paths.resource_dir), data_core_folder()}) {
    std::string staged;
    (void)coremgr::apply_staged_core(dir, &staged);
    if (!staged.empty()) _log(staged);
  }
  run.exe = core_file_in_use(_paths.resource_dir);
  if (run.exe.empty()) {
    run.proxy_off(*this);
    result.message = core_missing_message(_paths.resource_dir);
    return;
  }
  _end_stale_core();
  const std::optional<std::vector<Json>> nodes = _clean_up(run);
  if (!nodes) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    _choose_ports(run, attempt);
    const std::optional<WrittenConfig> written = _write(run, *nodes, attempt);
    if (!written) return;
    const std::shared_ptr<ChildProcess> proc = _spawn(run, *written);
    if (!proc) return;
    switch (_await_ready(run, proc)) {
      case Readiness::ready:
        _system_proxy_on(run, result.mixed_port);
        result.ok = true;
        result.secret = written->secret;
        result.message = "已连接（" + std::to_string(written->node_count) + " 个节点）";
        return;
      case Readiness::port_conflict:
        continue;
      case Readiness::failed:
        return;
    }
  }
}

// A core already runs: a user's start takes over a test's silent core, any other start just uses it.
bool Engine::_reuse_running(StartRun& run) {
  if (!running()) return false;
  StartResult& result = run.result;
  result.ok = true;
  result.mixed_port = _mixed_port.load();
  result.api_port = _api_port.load();
  result.secret = secret();
  result.run = _run.load();
  result.node_count = _node_count;
  if (run.manage_proxy && _owner.load() == CoreOwner::test) {
    // The user connects while a test's silent core runs: the core becomes the connection's and
    // the system proxy points at it; the test's end leaves it running.
    _owner.store(CoreOwner::user);
    _system_proxy_on(run, result.mixed_port);
    result.message = "已连接（" + std::to_string(_node_count) + " 个节点）";
  } else {
    result.message = "已在运行";
  }
  return true;
}

void Engine::_end_stale_core() { _kill_stale_main_core(_cfg_file); }

// The nodes the core accepts. What the clean-up found is handed back in the result even when it
// fails afterwards (a cancel, a core that cannot check), so a retry does not check those nodes again.
std::optional<std::vector<Json>> Engine::_clean_up(StartRun& run) {
  StartResult& result = run.result;
  const ProfileSnapshot& profile = run.profile;
  run.settings = profile.settings.is_object() ? profile.settings : Json::object();
  run.selected = profile.selected ? Json(*profile.selected) : Json(nullptr);
  _next_secret = new_controller_secret();

  PruneResult pruned;
  const Status checked = prune_into(pruned, profile.nodes, run.settings, run.selected, run.aborted);
  std::string names, marked;
  std::size_t deleted = 0;
  for (std::size_t i = 0; i < pruned.removed.size(); ++i) {
    const Json& node = pruned.removed[i];
    const std::string id = node.is_object() ? _text_field(node, "id") : std::string();
    result.removed_names.push_back(node_name(node));
    if (!id.empty() && run.selected.is_string() && run.selected.get<std::string>() == id) run.selected = nullptr;
    if (hand_made(node) || i >= pruned.within_limit) {
      // What the user typed in stays: marked, greyed in the list, usable again once edited. Past
      // the limit no node is deleted: a core that rejects whole node types must not empty the list.
      if (!id.empty()) {
        result.unusable.emplace_back(id, pruned.removed_why[i]);
        result.unusable_as_checked.push_back(node);
      }
      if (i < pruned.within_limit) marked += (marked.empty() ? "" : "、") + node_name(node);
    } else {
      if (!id.empty()) result.removed_ids.push_back(id);
      names += (names.empty() ? "" : "、") + node_name(node);
      ++deleted;
    }
  }
  result.over_limit = pruned.removed.size() - std::min(pruned.removed.size(), pruned.within_limit);
  if (deleted > 0) _log("已自动清理 " + std::to_string(deleted) + " 个无法使用的无效节点：" + names);
  if (!marked.empty())
    _log("已将 " + std::to_string(pruned.within_limit - deleted) + " 个手动添加的节点标为不可用：" + marked);
  if (result.over_limit > 0)
    _log("无效节点过多，超出自动清理上限：另有 " + std::to_string(result.over_limit) +
         " 个节点已标为不可用（未删除），请检查 sing-box 核心版本或节点配置");
  if (!checked) {
    run.proxy_off(*this);
    result.message = checked.error();
    return std::nullopt;
  }
  if (pruned.kept.empty() && !profile.nodes.empty()) {
    // Every node is left out: running the core would only send everything direct.
    std::string why;
    if (!pruned.left_out.empty())
      why = "「" + pruned.left_out.front().first + "」" + pruned.left_out.front().second;
    else if (!pruned.removed.empty())
      why = "「" + node_name(pruned.removed.front()) + "」" + pruned.removed_why.front();
    run.proxy_off(*this);
    result.message = "没有可用的节点：" + std::to_string(profile.nodes.size()) + " 个节点都无法使用" +
                     (why.empty() ? std::string() : "，例如" + cut_chars(why, 200));
    return std::nullopt;
  }
  run.want_mixed = setting_port(run.settings, "mixed_port", 2080);
  run.want_api = setting_port(run.settings, "api_port", 9090);
  return std::move(pruned.kept);
}

void Engine::_choose_ports(StartRun& run, int attempt) {
  const int mixed = _pick_free_port(run.want_mixed);
  const int api = _pick_free_port(run.want_api, 200, {mixed});
  run.settings["mixed_port"] = mixed;
  run.settings["api_port"] = api;
  run.result.mixed_port = mixed;
  run.result.api_port = api;
  if (attempt > 0)
    _log("端口被占用，更换为代理端口 " + std::to_string(mixed) + "、控制端口 " + std::to_string(api) + " 重试");
}

std::optional<WrittenConfig> Engine::_write(StartRun& run, const std::vector<Json>& nodes, int attempt) {
  StartResult& result = run.result;
  auto written = write_config(nodes, run.settings, run.selected);
  if (!written) {
    run.proxy_off(*this);
    result.message = written.error();
    return std::nullopt;
  }
  result.node_count = written->node_count;
  if (written->node_count == 0) {
    result.message = "还没有节点，请先添加或导入订阅";
    return std::nullopt;
  }
  if (attempt == 0) {
    _log("启动核心: " + utf8_path(run.exe));
    _log("配置文件: " + utf8_path(written->path));
  }
  _log("本地代理端口 " + std::to_string(result.mixed_port) + "，控制端口 " + std::to_string(result.api_port));
  return std::move(*written);
}

// Opens the day's core log with its banner and launches the core with its output pumped into it.
std::shared_ptr<ChildProcess> Engine::_spawn(StartRun& run, const WrittenConfig& written) {
  StartResult& result = run.result;
  auto log = std::make_shared<std::ofstream>();
  const fs::path log_path = _core_log_path();
  {
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    const bool existed = fs::exists(log_path, ec);
    log->open(log_path, std::ios::binary | std::ios::app);
    if (!*log) {
      run.proxy_off(*this);
      result.message = "无法打开核心日志：" + utf8_path(log_path);
      return nullptr;
    }
    if (!existed) fs::permissions(log_path, fs::perms::owner_read | fs::perms::owner_write, ec);
    const std::string rule(64, '=');
    *log << "\r\n"
         << rule << "\r\n[" << now_text() << "] sing-box 启动，配置 " << utf8_path(written.path) << "\r\n"
         << rule << "\r\n";
    log->flush();
  }

  if (run.cancelled()) {
    log->close();
    run.proxy_off(*this);
    return nullptr;
  }
  ChildOptions options;
  options.args = {utf8_path(run.exe), "run", "-c", utf8_path(written.path)};
  options.output = ChildOutput::merged;
  auto started = ChildProcess::start(options);
  if (!started) {
    log->close();
    run.proxy_off(*this);
    result.message = started.error();
    return nullptr;
  }
  std::shared_ptr<ChildProcess> proc(std::move(*started));
  {
    std::lock_guard run_lock(_run_mutex);
    _proc = proc;
    _core_fp = log;
    _secret = written.secret;
    _native.store(proc->native());
    _pump = std::thread([this, proc, log] { _pump_core(proc, log); });
  }
  _mixed_port.store(result.mixed_port);
  _api_port.store(result.api_port);
  _owner.store(run.manage_proxy ? CoreOwner::user : CoreOwner::test);
  _node_count = written.node_count;
  result.run = _run.fetch_add(1) + 1;
  result.launched = true;
  return proc;
}

// Waits until both ports answer. A core that does not get there is ended; a port conflict in its
// own words asks for one more attempt with other ports.
Engine::Readiness Engine::_await_ready(StartRun& run, const std::shared_ptr<ChildProcess>& proc) {
  StartResult& result = run.result;
  const int mixed = result.mixed_port;
  const int api = result.api_port;
  // 60 passes, pauses of 50 ms (20 times) and 100 ms (40 times).
  bool ready = false;
  bool exited = false;
  std::string noted;
  std::string not_ours;  // why the ports that answer are not the core's (see below)
  for (int pass = 0; pass < 60 && !run.aborted(); ++pass) {
    if (const auto code = proc->poll()) {
      exited = true;
      _close_run();
      run.proxy_off(*this);
      noted = since_banner(_read_err());
      _log("核心退出，退出码=" + std::to_string(*code) + "\n" + noted);
      break;
    }
    if (_port_open("127.0.0.1", mixed, 0.08) && _port_open("127.0.0.1", api, 0.08)) {
      // Ports that answer must be the core's own: another program may have taken them after the
      // pick, and the system proxy and the controller secret would go there. Waiting on lets a
      // core that finds them taken exit with its port error, which retries with other ports.
      not_ours = ports_not_owned(proc->pid(), {mixed, api});
      ready = not_ours.empty();
      if (ready) break;
    }
    sleep_for_ms((pass < 20 ? 50.0 : 100.0) * _wait_scale);
  }

  if (ready && !run.aborted()) return Readiness::ready;

  if (!exited) _close_run();
  _owner.store(CoreOwner::none);
  run.proxy_off(*this);
  if (run.cancelled()) return Readiness::failed;
  const std::string lower = _ascii_lower(noted);
  const bool conflict = contains_any(lower, {"address already in use", "only one usage", "listen", "bind"});
  if (conflict && !run.retried_ports) {
    run.retried_ports = true;
    _log("检测到端口占用，自动更换端口重试…");
    run.want_mixed = mixed + 1;
    run.want_api = api + 1;
    return Readiness::port_conflict;
  }
  if (noted.empty() && !not_ours.empty()) noted = not_ours;
  const std::string text = noted.empty() ? since_banner(_read_err()) : noted;
  _log("核心端口未就绪\n" + text);
  result.message = "核心启动失败：" + (trim_ascii(text).empty() ? std::string("端口可能被占用") : _summarize_err(text));
  return Readiness::failed;
}

void Engine::_system_proxy_on(StartRun& run, int port) {
  if (!run.manage_proxy || run.tun_mode || !run.sys_proxy) return;
  const Status set = _set_proxy(true, port);
  if (!set) {
    _log("设置系统代理失败: " + set.error());
    run.result.proxy_error = set.error().empty() ? std::string("未知错误") : set.error();
  }
  _proxy_managed.store(true);
}

}  // namespace orvane
