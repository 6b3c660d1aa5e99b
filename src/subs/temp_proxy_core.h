#pragma once
// A one-node core for one download: a sing-box core that runs a single node behind a local mixed
// port, started from a private temporary configuration file ("ov_sub_….json") and ended again,
// with its file removed, whatever happens (also when the download fails, is cancelled or the
// program quits: the object closes in its destructor, and every temporary core runs inside one
// kill-on-close job that dies with the process).
//
// Threading: one object belongs to one thread (a subscription worker). Objects of several threads
// run at once, each with its own port and file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace orvane {

class ChildProcess;

class TempProxyCore {
 public:
  // `resource_dir` is where the core is looked for (empty: the executable's folder). `cancel`, when
  // set during start, ends the readiness wait at once.
  explicit TempProxyCore(Json node, std::filesystem::path resource_dir = {}, const std::atomic<bool>* cancel = nullptr);
  ~TempProxyCore();  // close()
  TempProxyCore(const TempProxyCore&) = delete;
  TempProxyCore& operator=(const TempProxyCore&) = delete;

  // Writes the configuration, launches the core and waits until its port answers. On failure
  // nothing is left behind (no process, no file); the error is the user's message.
  Status start();
  // Ends the core (forced, waiting up to 4 s) and removes the file. Harmless twice.
  void close() noexcept;

  const Json& node() const { return _node; }
  int port() const { return _port; }
  bool running() const;
  const std::optional<std::filesystem::path>& cfg_path() const { return _cfg_path; }

  // The configuration written for `node` on `port`.
  static Json build_temp_config(const Json& node, int port);

  // Tests: called with the node's name and the port each time start() launches a core.
  static void _set_start_observer(std::function<void(const std::string& name, int port)> observer);
  // Tests: the readiness wait's pause (100 ms) and probe (200 ms) times scaled by this factor.
  static void _set_wait_scale_for_tests(double scale);

 private:
  Json _node;
  std::filesystem::path _resource_dir;
  const std::atomic<bool>* _cancel;
  int _port = 0;
  std::unique_ptr<ChildProcess> _proc;
  std::optional<std::filesystem::path> _cfg_path;
};

// The kill-on-close job that holds every temporary core, created on first use (safe from several
// threads at once; a failed creation is tried again on the next use) and never closed. 0 where
// there are no jobs (Linux: each core dies with us through the child-process layer).
std::intptr_t _temp_job();

}  // namespace orvane
