#pragma once
#include <string>
#include <string_view>

namespace orvane::nodes::detail {

// Lenient base64 as subscription providers write it: surrounding blanks are trimmed, the
// URL-safe "-" and "_" count as "+" and "/", missing "=" padding is supplied (counted from the
// whole trimmed length), characters outside the alphabet are skipped and input stops at a
// completing "=" run. Text with non-ASCII characters, or data that does not fill whole
// 4-character groups, gives empty bytes. Never throws (except std::bad_alloc); any thread.
std::string _b64decode(std::string_view text);

}  // namespace orvane::nodes::detail
