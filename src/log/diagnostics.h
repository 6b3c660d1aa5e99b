#pragma once
// What leaves the machine when the user sends logs or asks for help: the secrets a profile and a
// generated configuration hold, log lines and JSON with those secrets masked, and the diagnostics
// bundle (one ZIP with the recent logs, the masked configuration and profile, the versions, the
// platform and the system proxy in effect).
//
// Threads: pure functions and file writes; any thread. The readers take no lock (a line being
// written may be cut, as with the log export).
#include <QString>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace orvane::diagnostics {

// Whether a JSON key names a secret: passwords, UUIDs, private and pre-shared keys, tokens, the
// controller secret.
bool is_secret_key(std::string_view key);

// The secret values of a profile (node passwords, UUIDs and keys of every node; of every
// subscription address its user information, query and fragment values, its whole path and each
// path segment that mixes letters and digits) or of a generated configuration (the same, and the
// controller secret); without duplicates.
std::vector<std::string> collect_secrets(const Json& document);

// A copy of `document` with the value of every secret key replaced by "***", subscription bodies
// kept by the profile (`_raw`) dropped, subscription addresses reduced to scheme, host and port,
// and every other text passed through redact_line.
Json mask_json(const Json& document, const std::vector<std::string>& secrets);

// One log line through redact_line with the given known secrets.
QString redact(const QString& line, const std::vector<std::string>& secrets);

// Each destination host (domain name, IPv4 or IPv6 address) in a line of the core's log replaced by
// "***", its port kept: the core names every site the user visited. Loopback addresses, the hosts
// in `kept_hosts` (lower case: the nodes' servers, which the profile names anyway) and whatever
// stands in square brackets (inbound and outbound tags, connection ids, rule items) stay, as do
// the parts of file paths.
std::string mask_hosts(std::string_view line, const std::vector<std::string>& kept_hosts);

// The version line of the core at `core_exe` ("sing-box 1.13.2"), asked with "version"; "未找到核心"
// when `core_exe` is empty or no file. Blocks up to 10 s.
QString core_version_line(const std::filesystem::path& core_exe);

struct BundleInput {
  Json profile;                    // the profile as it is in memory
  QString run_config_path;         // the generated configuration ("" or missing: not generated yet)
  QString app_version;             // "Orvane代理 1.4.18"
  QString core_version;            // the core's version line; empty: core_version_line(core_exe)
  std::filesystem::path core_exe;  // the core in use; empty: none found
  QString platform;                // operating system and architecture
  QString system_proxy;            // the system proxy setting in effect, in words
  int days = 3;                    // how many days of both logs
  bool mask_hosts = true;          // destination hosts in the core's log lines (see mask_hosts)
};

// What the bundle holds and what is hidden in it, in a few words for the user (the export dialog).
QString bundle_summary(int days = 3);

// The entry names the bundle holds (for the user's information and tests): "说明.txt",
// "profile.json", "run-config.json", "logs/ov-….log", "logs/core-….log".
// Writes the ZIP to `dest` (through a temporary file beside it, then one rename) and returns its
// path; the error text is for the user.
Result<QString> write_bundle(const QString& dest, const BundleInput& input);

}  // namespace orvane::diagnostics
