#pragma once
// The running stand-in core: log, group state, routing, connection tracking and delay tests.
// Thread affinity: main thread (the event loop) only. Delay requests run on the pool's threads but
// touch nothing here; their results come back through a queued call.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "standin.h"

namespace orvane::standin {

class Logger {
 public:
  Logger(const Config& cfg, bool color);
  ~Logger();
  // level: "trace", "debug", "info", "warn", "error"; `id` non-zero adds the connection prefix.
  void log(const std::string& level, const std::string& message, std::uint32_t id = 0,
           std::chrono::steady_clock::time_point since = {});

 private:
  bool color_;
  bool timestamp_;
  bool disabled_;
  int min_level_;
  std::FILE* out_;
  bool own_file_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

enum class ProbeOutcome { ok, timeout, failed };

struct Connection {
  QString id;
  std::vector<std::string> chains;  // last hop first
  std::string host;
  std::uint16_t port = 0;
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string inbound;  // "mixed/mixed-in"
  std::string rule;
  QDateTime start;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

class Runtime : public QObject {
  Q_OBJECT
 public:
  Runtime(Config cfg, Knobs knobs, Logger& log);

  const Config& config() const { return cfg_; }
  const Knobs& knobs() const { return knobs_; }
  Logger& log() { return log_; }

  // The member a group uses now: selector = selected, urltest = fastest ("" before its first round).
  std::string now_of(const Outbound& group) const;
  // Follows groups down to the outbound that carries the traffic; `chain` gets the tags, last hop first.
  const Outbound* resolve(const std::string& tag, std::vector<std::string>& chain) const;
  // route.rules then route.final: (outbound tag, rule text).
  std::pair<std::string, std::string> route(const std::string& host) const;
  bool select(const std::string& group, const std::string& member);

  // Measures `tag` (a group through its current member) with a HEAD request to `url`.
  void delay_test(const std::string& tag, const std::string& url, long timeout_ms,
                  std::function<void(ProbeOutcome, int)> done);
  struct History {
    QDateTime time;
    int delay = 0;
  };
  const History* history_of(const std::string& tag) const;

  // Connection tracking (bytes relayed to and from the outbound).
  QString open_connection(Connection c);
  void add_traffic(const QString& id, std::uint64_t up, std::uint64_t down);
  void close_connection(const QString& id);
  bool close_connection_by_api(const QString& id);
  void close_all_by_api();
  const std::map<QString, Connection>& connections() const { return connections_; }
  std::uint64_t upload_total() const { return upload_total_; }
  std::uint64_t download_total() const { return download_total_; }

  void start_urltests();

 signals:
  void connection_close_requested(const QString& id);

 private:
  void _urltest_round(const std::string& group);

  Config cfg_;
  Knobs knobs_;
  Logger& log_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::string> urltest_now_;
  std::map<std::string, History> history_;
  std::map<QString, Connection> connections_;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;
  QThreadPool pool_;
};

// Runs one HEAD request through a leaf outbound with libcurl (blocking; pool thread).
struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::failed;
  int delay_ms = 0;
  std::string error;
};
ProbeResult probe_url(const Outbound& leaf, const std::string& url, long timeout_ms, const Knobs& knobs);

bool is_private_address(const std::string& host);

}  // namespace orvane::standin
