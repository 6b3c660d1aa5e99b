#pragma once
// Subscription usage info: the account lines of a subscription (total, used, left, reset,
// expiry, refresh interval, other notes) merged from the document's info nodes and the usage
// response headers. No state: every function may be called from any thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nodes/node.h"

namespace orvane {

// The ordered display lines of a subscription (stored as its `info`).
using SubInfo = std::vector<std::string>;

// Response headers as received: name (any letter case) and value, in order. A name given
// twice counts with its first value.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class InfoKind { total, used, left, reset, expire, interval, other };

// Display lines from the downloaded text (may be empty) and the response headers (may be
// empty). Lines from the document (the names of a JSON or YAML document's info nodes, the remarks
// of a link list's links; never a comment of a document) come first; a header line is added only for a kind the
// document does not give. Sorted by kind: total, used, left, reset, expire, interval, other.
// Never throws: on exhaustion the result is empty.
SubInfo extract_sub_info(std::string_view text, const Headers& headers = {}) noexcept;

}  // namespace orvane

namespace orvane::nodes::detail {

// Lines made from the usage headers (`subscription-userinfo`, else `profile-userinfo`, and
// `profile-update-interval`), or from a usage header value given directly. Dates are in local
// time. Never throws.
std::vector<std::string> _parse_userinfo(const Headers& headers) noexcept;
std::vector<std::string> _parse_userinfo(std::string_view usage_value) noexcept;

InfoKind _classify_info(std::string_view line) noexcept;
int _info_rank(InfoKind kind) noexcept;

// 1024-based size: "512 B", "1.5 KB", "20.0 GB" (one decimal, up to TB). Text is read as a
// floating-point number; text that is not one, and values that are not finite, give "0 B".
std::string _fmt_bytes(double bytes);
std::string _fmt_bytes(std::string_view text);
inline std::string _fmt_bytes(const char* text) { return _fmt_bytes(std::string_view(text)); }

}  // namespace orvane::nodes::detail
