#pragma once
// The core supervisor: starts the main sing-box core for the window, watches it, stops it.
//
// Threading
// ---------
//  * `start` and `stop` block (core checks, the readiness wait, the forced end) and run on a
//    worker thread (EngineWorker, TrueLatencyWorker); `stop` may also run on the UI thread at quit.
//    One start at a time; a second concurrent start waits for the first. `stop` makes every start
//    in progress or waiting give up at its next step (each long step looks) and returns within
//    about STOP_WAIT_MS whatever the engine is doing.
//  * The running core has an owner: the user's connection (`start` with the system proxy) or a
//    through-core test (`start` without it, a "silent" core). A test stops only the run it launched
//    (`stop_silent_run`); a user's start while a silent core runs takes that core over and sets
//    the system proxy; a silent start while any core runs just uses it.
//  * `running`, `healthcheck`, `mixed_port`, `api_port`, `secret` are safe from any thread, also
//    while a worker starts or stops the core; they never wait for a start in progress.
//  * `start` never touches the Store: it works on a ProfileSnapshot taken on the UI thread and
//    returns what it decided (ports, rejected nodes) in a StartResult that the UI thread applies
//    with `apply_start_result` (e.g. through Store::post).
//  * The message callback is called from the starting thread and from the output pump thread,
//    possibly at once.
//  * `emergency_stop` is for the last-chance handler: noexcept, no allocation, no lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/core_config.h"
#include "platform/process.h"
#include "store/config_store.h"

namespace orvane {

class ChildProcess;

// What a start decided, handed back to the UI thread.
struct StartResult {
  bool ok = false;
  std::string message;  // the text the user sees ("已连接（{n} 个节点）", "核心启动失败：…", …)
  // The ports tried last and stored in the settings (0 when the start ended before choosing).
  int mixed_port = 0;
  int api_port = 0;
  std::string secret;  // the controller secret of the running core ("" when not started)
  // Nodes the core rejected, left out of the configuration. Subscription nodes are deleted from the
  // profile (the next refresh brings them back); nodes the user added, and every node past the
  // clean-up's limit, are kept and marked unusable with the reason (id, reason), so nothing the user
  // typed in is lost and a wrong core does not empty the profile. Filled on a failed start too: the
  // next start does not check these nodes again.
  std::vector<std::string> removed_ids;
  std::vector<std::pair<std::string, std::string>> unusable;
  // The nodes of `unusable` as the core saw them (same order): a node the user edits while the start
  // is still checking is not marked with a verdict on its old settings.
  std::vector<Json> unusable_as_checked;
  std::vector<std::string> removed_names;
  std::size_t node_count = 0;  // nodes written into the configuration
  // Rejected nodes past the clean-up's limit, marked unusable instead of deleted (0: none).
  std::size_t over_limit = 0;
  bool launched = false;  // this call launched the core (false: it found one running)
  std::uint64_t run = 0;  // the run launched or found, for stop_silent_run
  // Set when the core runs but the system proxy could not be pointed at it (the platform's reason).
  std::optional<std::string> proxy_error;
};

// Who the running core belongs to.
enum class CoreOwner { none, user, test };

// The key of the profile's marker on a hand-made node the core rejected: the core's reason. Such a
// node stays in the list, greyed, and is left out of the configuration until the user edits it.
inline constexpr const char* UNUSABLE_KEY = "_unusable";

// UI thread: stores the chosen ports in the settings, deletes the rejected nodes, marks the rejected
// hand-made nodes that are still as the core saw them, and saves (a failed save is ignored, as for
// the core start itself).
void apply_start_result(Store& store, const StartResult& result);

struct PruneResult {
  std::vector<Json> kept;
  std::vector<Json> removed;
  std::vector<std::string> removed_why;  // the reason for each of `removed`, in order
  // `removed[i]` for i >= within_limit was found past the clean-up's limit: marked, never deleted.
  std::size_t within_limit = 0;
  // Nodes left out without asking the core (marked unusable before): (name, reason).
  std::vector<std::pair<std::string, std::string>> left_out;
  int core_checks = 0;  // how many times the core was asked
};

struct CheckOutcome {
  bool accepted = false;
  std::string text;  // the core's error text, ANSI sequences removed
};

class Engine {
 public:
  using LogCallback = std::function<void(const std::string&)>;

  struct Paths {
    std::filesystem::path data_dir;      // run-config.json and its check copy
    std::filesystem::path resource_dir;  // the core and the rule sets; empty: the executable's folder
    std::filesystem::path core_log;      // the day's core log; empty: app_logger::core_log_path()
    // Switches the system proxy; empty: take_system_proxy / release_system_proxy. Tests observe the
    // order of proxy and core.
    std::function<Status(bool enable, int port)> set_proxy;
  };

  // Limits of the automatic clean-up of rejected nodes (see prune_invalid_nodes).
  static constexpr std::size_t MAX_PRUNED_HAND_MADE = 5;
  static constexpr int CHECK_TIMEOUT_MS = 20000;
  // How long `stop` waits for a start in progress to give up before ending its core regardless.
  static constexpr int STOP_WAIT_MS = 2500;

  Engine(Paths paths, LogCallback log_cb = {});
  ~Engine();  // stops the core (proxy off first)
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Any thread.
  bool running() const;       // a core exists and has not exited (the user's or a test's)
  bool user_running() const;  // the user's connection core runs
  CoreOwner owner() const { return _owner.load(); }
  bool healthcheck() const;  // a core exists and has exited by itself (died without stop)
  int mixed_port() const { return _mixed_port.load(); }
  int api_port() const { return _api_port.load(); }
  std::string secret() const;
  ProcessId core_pid() const;  // the running core's process id, 0 when none
  const std::filesystem::path& cfg_file() const { return _cfg_file; }

  // Any thread: the folder the core is looked for in (empty: the executable's), and a progress line
  // through the message callback given at construction (for work done with this engine's core).
  const std::filesystem::path& resource_dir() const { return _paths.resource_dir; }
  void log(const std::string& text) const { _log(text); }

  // Worker thread. `profile` is a snapshot taken on the UI thread. A set `cancel` (or a `stop`)
  // ends the start at its next step with "连接已取消".
  StartResult start(const ProfileSnapshot& profile, bool manage_proxy = true,
                    const std::atomic<bool>* cancel = nullptr);
  // Switches the system proxy off (unless `proxy_off` is false), then ends the core, whoever owns
  // it. Returns within about STOP_WAIT_MS.
  void stop(bool proxy_off = true) noexcept;
  // Ends the silent core of `run` if it still runs and was not taken over by the user's
  // connection; the system proxy is left alone.
  void stop_silent_run(std::uint64_t run) noexcept;

  // Proxy off, then the core killed. noexcept, no allocation, no lock; for the last-chance handler.
  void emergency_stop() noexcept;
  // The same for the engine that was constructed last (the window's), callable with no object.
  static void emergency_stop_current() noexcept;
  // An allocation-free way to switch the system proxy off, for emergency_stop (the platform's
  // last-chance handler provides one). Without it emergency_stop uses set_system_proxy.
  static void set_emergency_proxy_off(void (*off)() noexcept) noexcept;

  // The building blocks of start, public for tests and benchmarks.
  Result<WrittenConfig> write_config(const std::vector<Json>& nodes, const Json& settings, const Json& selected) const;
  // Drops nodes the core would reject. Nodes that fail the local checks (a field the configuration
  // needs, a port out of range, a node marked `unusable`) go first without asking the core; then
  // the core checks the rest, and each error naming a node's outbound or endpoint removes that
  // node. Fails with the user-visible text when an error names no node or when the core cannot
  // check. Once more than MAX_PRUNED_HAND_MADE hand-made nodes or more than half of all nodes are
  // out (a wrong or outdated core rejects whole node types), every further rejected node is only
  // marked (`within_limit`), so the profile keeps them for a better core.
  // Nodes marked unusable (by a source, or by an earlier clean-up) are left out without asking.
  // `aborted` is asked between steps and during each core check.
  Result<PruneResult> prune_invalid_nodes(const std::vector<Json>& nodes, const Json& settings, const Json& selected,
                                          const std::function<bool()>& aborted = {}) const;
  // The same, filling `out` as it goes: on a failure `out` holds what was found before it.
  Status prune_into(PruneResult& out, const std::vector<Json>& nodes, const Json& settings, const Json& selected,
                    const std::function<bool()>& aborted = {}) const;
  // Writes the check copy (compact JSON) and runs `check -c` on it (20 s time-out; `aborted` ends
  // it early).
  Result<CheckOutcome> check_config(const Json& config, const std::function<bool()>& aborted = {}) const;

  // The last 3000 characters of the core log, after `wait_ms` (300 in the core's failure paths).
  std::string _read_err(int wait_ms = 300) const;

  // Test hook: a second copy of the ready wait's pause scale (1.0 = 50/100 ms).
  void _set_wait_scale_for_tests(double scale) { _wait_scale = scale; }

 private:
  void _log(const std::string& text) const;
  Status _set_proxy(bool enable, int port) const noexcept;
  void _pump_core(std::shared_ptr<ChildProcess> child, std::shared_ptr<std::ofstream> log);
  void _close_run();  // ends the core (if it runs), joins the pump, closes the core log
  ConfigOptions _config_options(const std::string& secret) const;
  std::filesystem::path _core_log_path() const;

  // The phases of a start, in order (`start` is the list of them). Each failing phase leaves the
  // user-visible text in `result.message` and returns false / nothing. `StartRun` is one start's
  // shared state.
  struct StartRun;
  void _launch(StartRun& run);  // the phases after the running core was looked at
  bool _reuse_running(StartRun& run);
  void _end_stale_core();
  std::optional<std::vector<Json>> _clean_up(StartRun& run);
  void _choose_ports(StartRun& run, int attempt);
  std::optional<WrittenConfig> _write(StartRun& run, const std::vector<Json>& nodes, int attempt);
  std::shared_ptr<ChildProcess> _spawn(StartRun& run, const WrittenConfig& written);
  enum class Readiness { ready, port_conflict, failed };
  Readiness _await_ready(StartRun& run, const std::shared_ptr<ChildProcess>& proc);
  void _system_proxy_on(StartRun& run, int port);

  Paths _paths;
  LogCallback _log_cb;
  std::filesystem::path _cfg_file;
  std::timed_mutex _start_mutex;  // one start or stop at a time
  mutable std::mutex _run_mutex;  // guards _proc, _secret and _pump (short holds only)
  std::shared_ptr<ChildProcess> _proc;
  std::thread _pump;
  std::shared_ptr<std::ofstream> _core_fp;
  std::string _secret;
  std::string _next_secret;                   // the secret of the configuration being prepared (start's thread)
  std::atomic<std::uint64_t> _stop_epoch{0};  // each stop() ends every start begun before it
  std::atomic<CoreOwner> _owner{CoreOwner::none};
  std::atomic<std::uint64_t> _run{0};     // counts launches
  std::size_t _node_count = 0;            // nodes of the running configuration (under _start_mutex)
  std::atomic<std::intptr_t> _native{0};  // the core for emergency_stop
  std::atomic<int> _mixed_port{0};
  std::atomic<int> _api_port{0};
  std::atomic<bool> _proxy_managed{false};
  double _wait_scale = 1.0;
};

// The texts of the core's error output: ANSI sequences removed, then the first line that tells
// the fault (fatal / error / invalid / missing), cut to 300 characters; "未知错误" for nothing.
std::string _strip_ansi(const std::string& text);
std::string _summarize_err(const std::string& text);
// The core's message without its level tag and time stamp ("FATAL[0000] ", "+0800 2026-… ERROR[0012] "),
// as a reason shown to the user beside a node.
std::string _core_reason(const std::string& text);

// A port the profile's settings ask for ("mixed_port", "api_port"): a whole number from 1 to
// 65535, as a number or as text; `fallback` when it is missing or anything else.
int setting_port(const Json& settings, const char* key, int fallback);

// Why `node` is left out of the configuration without asking the core (the clean-up's marker on a
// hand-made node the core rejected, a source's marker, or a form the core has no outbound for), or
// empty when it can be written. The node list shows it.
std::string left_out_reason(const Json& node);

// Local validation of one node: the reason the configuration could not use it, or nothing.
std::optional<std::string> _node_problem(const Json& node);

// End cores of ours left from an earlier run (a `sing-box` whose command line holds our exact
// configuration path); other programs' cores are never touched. Failures ignored.
void _kill_stale_main_core(const std::filesystem::path& cfg_file);

}  // namespace orvane
