#include "rule_set_check.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvane::standin {

std::string rule_set_fault(const std::filesystem::path& file, const std::string& shown, const std::string& format) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "open " + shown + ": " + std::strerror(errno == 0 ? ENOENT : errno);
  if (format != "binary") return {};
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 4 || data.compare(0, 3, "SRS") != 0) return "invalid sing-box rule-set file";
  const int version = static_cast<unsigned char>(data[3]);
  if (version > 4) return "unsupported version: " + std::to_string(version);
  if (version == 0) return "unknown rule-set version: 0";
  return {};
}

}  // namespace orvane::standin
