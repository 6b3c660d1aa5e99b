#pragma once
// Stand-in core (a test tool, never shipped): the configuration model it reads, the faults it
// reports, and the knobs that fault tests turn through the environment.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::standin {

inline constexpr const char* k_core_version = "1.13.2";
inline constexpr const char* k_default_test_url = "https://www.gstatic.com/generate_204";

struct Outbound {
  std::string type;  // as written in the configuration ("direct", "socks", "selector", ...)
  std::string tag;
  bool endpoint = false;
  std::string server;
  std::uint16_t server_port = 0;
  std::string username;  // socks / http
  std::string password;
  std::vector<std::string> members;  // selector / urltest
  std::string default_member;        // selector
  std::string url = k_default_test_url;
  std::int64_t interval_ms = 180000;
  std::int64_t idle_timeout_ms = 1800000;
  int tolerance = 50;
  std::string detour;
  bool bare = false;  // only `type` and `tag`

  bool is_group() const { return type == "selector" || type == "urltest"; }
  // Outbounds that really carry traffic in the stand-in; every other protocol behaves like a server
  // that never answers.
  bool carries_traffic() const { return type == "direct" || type == "socks" || type == "http"; }
};

struct RouteRule {
  bool ip_is_private = false;
  std::vector<std::string> rule_set;
  bool other_conditions = false;  // conditions the stand-in cannot evaluate: the rule never matches
  std::string action = "route";
  std::string outbound;
  std::string text;  // shown in /connections
};

struct Inbound {
  std::string type;
  std::string tag;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
};

struct Config {
  bool log_disabled = false;
  bool log_timestamp = false;
  std::string log_level = "info";
  std::string log_output;

  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;  // outbounds in order, then endpoints
  std::vector<RouteRule> rules;
  std::string final_outbound;  // empty: the first outbound
  std::vector<std::string> rule_set_tags;
  std::vector<std::string> dns_servers;
  struct DnsDetour {
    std::string type, tag, detour;
  };
  std::vector<DnsDetour> dns_detours;
  std::string dns_final;
  std::vector<std::vector<std::string>> dns_rule_sets;  // per DNS rule, the rule sets it names

  std::string controller;  // host:port, empty for none
  std::string secret;

  const Outbound* find(const std::string& tag) const {
    for (const auto& o : outbounds)
      if (o.tag == tag) return &o;
    return nullptr;
  }
  std::string default_outbound() const {
    if (!final_outbound.empty()) return final_outbound;
    return outbounds.empty() ? std::string("direct") : outbounds.front().tag;
  }
};

// A configuration the real core refuses. `what()` is the text after the FATAL prefix; `error_line`,
// when set, is printed before it as an ERROR line (the deprecation reports do that).
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& text, std::string error_line = {})
      : std::runtime_error(text), error_line_(std::move(error_line)) {}
  const std::string& error_line() const { return error_line_; }

 private:
  std::string error_line_;
};

// Reads, decodes and constructs the configuration as `check` does. `path` is printed as given.
// Throws ConfigError. Deprecation warnings that do not stop it are appended to `warnings`.
Config load_config(const std::string& path, std::vector<std::string>& warnings);

// The faults the real core only finds when it starts (selector members, defaults, route final,
// undefined rule sets...). Throws ConfigError with the text that follows "start service: ".
void check_start(const Config& config);

// Knobs read from the environment (see README.md).
struct Knobs {
  long exit_after_ms = -1;
  int exit_code = 1;
  long crash_after_ms = -1;
  long listen_delay_ms = 0;
  long delay_extra_ms = 0;
  long select_delay_ms = 0;
  std::map<std::string, std::string> host_map;  // "host:port" or "host" -> "ip:port"
  std::string ca_file;
  std::string version = k_core_version;
  std::string deaf_file;      // STANDIN_DEAF_FILE
  std::string fail_run_file;  // STANDIN_FAIL_RUN_FILE

  static Knobs from_environment();
  // Where a connection to host:port really goes under the host map (unchanged when not mapped).
  std::pair<std::string, std::uint16_t> map_target(const std::string& host, std::uint16_t port) const;
};

// Parses a Go duration ("3m", "1h30m", "250ms"); false when it is not one.
bool parse_go_duration(const std::string& text, std::int64_t& ms);

}  // namespace orvane::standin
