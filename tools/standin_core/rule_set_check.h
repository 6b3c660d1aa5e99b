#pragma once
// Validation of a local rule-set file the way the real core does while constructing its router.
#include <filesystem>
#include <string>

namespace orvane::standin {

// "" when the file is acceptable, otherwise the reader's fault text ("open <path>: no such file or
// directory", "invalid sing-box rule-set file", ...). `shown` is the absolute path as printed.
std::string rule_set_fault(const std::filesystem::path& file, const std::string& shown, const std::string& format);

}  // namespace orvane::standin
